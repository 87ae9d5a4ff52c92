// exporter_metrics: the daemon's own process metrics and build info, scraped
// from the real binary in a private network namespace.

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e_tls/tls_client.h"
#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"
#include "tests/support/pki.h"
#include "tests/support/raw_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

constexpr const char* kOnlyIPSetCount =
    "# HELP ipset_count The total number of ipset entries\n"
    "# TYPE ipset_count gauge\n"
    "ipset_count{set=\"web\"} 1\n";

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ExporterMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("ipset create web hash:ip && ipset add web 192.0.2.1"), 0);
  }
  void TearDown() override {
    Shell("ipset destroy web");
  }

  void config(const std::string& extra) {
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n" + extra);
  }

  // The daemon on kPort; argv ends with prefix's wrapper and options.
  std::unique_ptr<Daemon> start(const std::string& extra, std::vector<std::string> argv = {""}) {
    config(extra);
    argv.insert(argv.end(), {"--config", dir + "/c.yaml"});
    auto daemon = std::make_unique<Daemon>(argv);
    EXPECT_TRUE(WaitForPort(kPort, 30000)) << daemon->Stderr();
    return daemon;
  }

  // Sends SIGHUP and waits until the log holds one more copy of line.
  void reload(Daemon& daemon, const std::string& line) {
    const std::size_t before = count(log(), line);
    daemon.Signal(SIGHUP);
    for (int i = 0; i < 3000 && count(log(), line) == before; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count(log(), line), before + 1) << log();
  }

  std::string log() const { return ReadFile(dir + "/v.log"); }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  std::string scrape() {
    auto reply = HttpGet(kPort, "/metrics");
    EXPECT_TRUE(reply && reply->Status == 200);
    return reply ? reply->Body : "";
  }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

TEST_F(ExporterMetricsTest, OffLeavesTheBodyAsItWas) {
  for (const char* extra : {"", "exporter_metrics: false\n"}) {
    SCOPED_TRACE(extra);
    auto daemon = start(extra);
    EXPECT_EQ(scrape(), kOnlyIPSetCount);
  }
}

// "name value" of every sample line without labels, and the TYPE of each family.
struct Exposition {
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;
};
Exposition parse(const std::string& body) {
  Exposition out;
  std::smatch m;
  std::regex sample("^([a-z_]+) ([^ \n]+)$");
  std::regex type("^# TYPE ([a-z_]+) ([a-z]+)$");
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, sample)) out.values[m[1]] = std::stod(m[2]);
    if (std::regex_match(line, m, type)) out.types[m[1]] = m[2];
  }
  return out;
}

// The /proc/<pid>/status field in bytes ("VmRSS:   1234 kB").
double statusBytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

TEST_F(ExporterMetricsTest, OnAddsTheProcessFamiliesAndBuildInfo) {
  double launched = nowSeconds();
  auto daemon = start("exporter_metrics: true\n");
  std::string body = scrape();
  ASSERT_NE(body.find(kOnlyIPSetCount), std::string::npos) << body;

  Exposition got = parse(body);
  const std::map<std::string, std::string> wantTypes{
      {"ipset_count", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_max_fds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"promhttp_metric_handler_requests_in_flight", "gauge"},
      {"promhttp_metric_handler_requests_total", "counter"},
      {"vantrel_build_info", "gauge"},
      {"vantrel_config_last_reload_success_timestamp_seconds", "gauge"},
      {"vantrel_config_last_reload_successful", "gauge"},
      {"vantrel_http_buffered_bytes", "gauge"},
      {"vantrel_http_connections", "gauge"},
      {"vantrel_http_connections_closed_total", "counter"},
      {"vantrel_http_requests_rejected_total", "counter"},
      {"vantrel_ipset_listings_total", "counter"},
      {"vantrel_ipset_scrapes_shared_total", "counter"},
  };
  EXPECT_EQ(got.types, wantTypes) << body;
  // The ecosystem's help texts, so dashboards made for other exporters fit.
  EXPECT_NE(body.find("# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP status code.\n"),
            std::string::npos);
  EXPECT_NE(body.find("# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes being served.\n"),
            std::string::npos);
  // The start counts as a good reload.
  EXPECT_EQ(got.values["vantrel_config_last_reload_successful"], 1);
  EXPECT_NEAR(got.values["vantrel_config_last_reload_success_timestamp_seconds"], launched, 5.0);

  // The daemon's own process, not anyone else's.
  EXPECT_NEAR(got.values["process_start_time_seconds"], launched, 2.0);
  EXPECT_NEAR(got.values["process_resident_memory_bytes"], statusBytes(daemon->Pid(), "VmRSS"),
              8.0 * (1 << 20));
  EXPECT_NEAR(got.values["process_virtual_memory_bytes"], statusBytes(daemon->Pid(), "VmSize"),
              8.0 * (1 << 20));
  EXPECT_GE(got.values["process_cpu_seconds_total"], 0);
  EXPECT_LT(got.values["process_cpu_seconds_total"], 60);
  // The unit raises the soft limit to the hard one; here it is at least the usual 1024.
  EXPECT_GE(got.values["process_max_fds"], 1024);
  EXPECT_GT(got.values["process_open_fds"], 3);
  EXPECT_LT(got.values["process_open_fds"], got.values["process_max_fds"]);

  // The version the landing page shows, the build's commit (or "unknown"),
  // with the value 1.
  auto page = HttpGet(kPort, "/");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->Body, m, std::regex("Version: ([^<]+)<"))) << page->Body;
  EXPECT_EQ(m[1].str(), "2.0.0");
  std::smatch info;
  ASSERT_TRUE(std::regex_search(body, info, std::regex("vantrel_build_info\\{revision=\"([0-9a-f]{12}|unknown)\",version=\"" +
                                                     m[1].str() + "\"\\} 1\n")))
      << body;

  // Text promtool accepts, its one lint being ipset_count's fixed name.
  WriteFile(dir + "/metrics.txt", body);
  int status = Shell("promtool check metrics < " + dir + "/metrics.txt > " + dir + "/lint 2>&1");
  std::string lint = ReadFile(dir + "/lint");
  EXPECT_TRUE(status == 0 || (status == 3 && lint ==
      "ipset_count non-histogram and non-summary metrics should not have \"_count\" suffix\n"))
      << "status " << status << ": " << lint;
}

// The samples of the daemon's own families ("name{labels}" to value text),
// beside the build info and the process families.
std::map<std::string, std::string> daemonSamples(const std::string& body) {
  std::map<std::string, std::string> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("#") || line.starts_with("vantrel_build_info")) continue;
    if (!line.starts_with("promhttp_") && !line.starts_with("vantrel_")) continue;
    const std::size_t space = line.rfind(' ');
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// One of everything the families count, then one scrape with exact values:
// an eviction, idle and read timeouts, a malformed request, a 401, a 429,
// failed listings (the kernel refuses them without CAP_NET_ADMIN), and a
// failed then a good reload.
TEST_F(ExporterMetricsTest, ScriptedSequenceGivesExactCounts) {
  WriteFile(dir + "/web.yml", "basic_auth_users:\n  u: " + BcryptHash("pw", 4) + "\n");
  const std::string extra =
      "exporter_metrics: true\nipset:\n  max_listing_share: 1\nweb:\n  config_file: web.yml\n"
      "  max_connections: 2\n  idle_timeout: 1s\n  read_header_timeout: 1s\n";
  auto daemon = start(extra, {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin",
                              VANTREL_BINARY, "--use_ratelimit", "--rate_limit_size=3",
                              "--rate_limit_interval=1s"});
  const std::vector<std::pair<std::string, std::string>> auth{{"Authorization", "Basic dTpwdw=="}};  // u:pw
  std::size_t clientCloses = 1;  // WaitForPort's connection
  auto scrape = [&] {
    auto reply = HttpRequest(kPort, "GET", "/metrics", auth);
    ++clientCloses;
    EXPECT_TRUE(reply && reply->Status == 200);
    return reply ? reply->Body : "";
  };

  scrape();
  auto refused = HttpGet(kPort, "/metrics");
  ++clientCloses;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Status, 401);
  {
    RawClient bad(kPort);
    ASSERT_TRUE(bad.Send("GET / HTTP/1.1\r\n\r\n"));
    auto reply = bad.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 400);
  }
  ++clientCloses;
  std::this_thread::sleep_for(100ms);  // the server sees that close before the budget fills

  // Two idle connections fill the budget; a third evicts the first, then
  // both left run out of idle time.
  RawClient first(kPort), second(kPort);
  ASSERT_TRUE(first.Connected() && second.Connected());
  std::this_thread::sleep_for(50ms);
  RawClient third(kPort);
  ASSERT_TRUE(third.Connected());
  EXPECT_TRUE(first.PeerClosed());
  EXPECT_TRUE(second.PeerClosed());
  EXPECT_TRUE(third.PeerClosed());
  // A header that never ends runs out of read time.
  RawClient partial(kPort);
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(partial.PeerClosed());

  config(extra + "ipset:\n  names: [\n");
  reload(*daemon, "keeping the running configuration");
  EXPECT_NE(scrape().find("vantrel_config_last_reload_successful 0\n"), std::string::npos);
  config(extra);
  const double beforeGoodReload = nowSeconds();
  reload(*daemon, "Reloaded config file from");

  // Tokens until the first refusal; only the refusal is counted as one.
  for (int i = 0;; ++i) {
    ASSERT_LT(i, 10);
    auto reply = HttpRequest(kPort, "GET", "/healthz", auth);
    ++clientCloses;
    ASSERT_TRUE(reply);
    if (reply->Status == 429) break;
    ASSERT_EQ(reply->Status, 200);
  }
  std::this_thread::sleep_for(1100ms);  // a token again

  const std::string body = scrape();
  std::map<std::string, std::string> got = daemonSamples(body);
  ASSERT_TRUE(got.contains("vantrel_config_last_reload_success_timestamp_seconds")) << body;
  const double reloaded = std::stod(got["vantrel_config_last_reload_success_timestamp_seconds"]);
  EXPECT_GE(reloaded, beforeGoodReload - 0.01);
  EXPECT_LE(reloaded, nowSeconds());
  got.erase("vantrel_config_last_reload_success_timestamp_seconds");
  const std::map<std::string, std::string> want{
      {"promhttp_metric_handler_requests_in_flight", "1"},
      {"promhttp_metric_handler_requests_total{code=\"200\"}", "2"},
      {"promhttp_metric_handler_requests_total{code=\"500\"}", "0"},
      {"promhttp_metric_handler_requests_total{code=\"503\"}", "0"},
      {"vantrel_config_last_reload_successful", "1"},
      {"vantrel_http_buffered_bytes", "0"},
      {"vantrel_http_connections", "1"},
      {"vantrel_http_connections_closed_total{reason=\"client\"}", std::to_string(clientCloses - 1)},
      {"vantrel_http_connections_closed_total{reason=\"evicted\"}", "1"},
      {"vantrel_http_connections_closed_total{reason=\"handshake_failed\"}", "0"},
      {"vantrel_http_connections_closed_total{reason=\"idle_timeout\"}", "2"},
      {"vantrel_http_connections_closed_total{reason=\"read_timeout\"}", "1"},
      {"vantrel_http_connections_closed_total{reason=\"write_blocked\"}", "0"},
      {"vantrel_http_connections_closed_total{reason=\"write_timeout\"}", "0"},
      {"vantrel_http_requests_rejected_total{reason=\"auth_busy\"}", "0"},
      {"vantrel_http_requests_rejected_total{reason=\"bad_request\"}", "1"},
      {"vantrel_http_requests_rejected_total{reason=\"rate_limited\"}", "1"},
      {"vantrel_http_requests_rejected_total{reason=\"unauthorized\"}", "1"},
      {"vantrel_ipset_listings_total{result=\"failed\"}", "3"},
      {"vantrel_ipset_listings_total{result=\"ok\"}", "0"},
      {"vantrel_ipset_scrapes_shared_total", "0"},
  };
  EXPECT_EQ(got, want) << body;
}

// exporter_metrics follows a reload both ways; off, the body is as it was
// before it was ever on.
TEST_F(ExporterMetricsTest, ReloadTurnsTheFamiliesOnAndOff) {
  auto daemon = start("ipset:\n  max_listing_share: 1\n");
  EXPECT_EQ(scrape(), kOnlyIPSetCount);
  config("ipset:\n  max_listing_share: 1\nexporter_metrics: true\n");
  reload(*daemon, "Reloaded config file from");
  std::string body = scrape();
  EXPECT_NE(body.find("vantrel_build_info{"), std::string::npos) << body;
  EXPECT_NE(body.find("process_start_time_seconds "), std::string::npos) << body;
  // Counted while off too: the listings of both scrapes.
  EXPECT_NE(body.find("vantrel_ipset_listings_total{result=\"ok\"} 2\n"), std::string::npos) << body;
  EXPECT_EQ(log().find("takes effect at the next restart"), std::string::npos) << log();
  config("ipset:\n  max_listing_share: 1\n");
  reload(*daemon, "Reloaded config file from");
  EXPECT_EQ(scrape(), kOnlyIPSetCount);
}

// With TLS, the served certificate's end of validity.
TEST_F(ExporterMetricsTest, TlsCertificateNotAfter) {
  const TestPki& pki = SharedPki();
  WriteFile(dir + "/web.yml", "tls_server_config:\n  cert_file: " + pki.ServerCert + "\n  key_file: " +
                                  pki.ServerKey + "\n");
  auto daemon = start("exporter_metrics: true\nweb:\n  config_file: web.yml\n");
  ASSERT_EQ(Shell("date -d \"$(openssl x509 -noout -enddate -in " + pki.ServerCert + " | cut -d= -f2)\" +%s > " +
                  dir + "/not_after"),
            0);
  const std::string want = ReadFile(dir + "/not_after");
  TlsReply reply = TlsGet(kPort, {.Path = "/metrics"}, pki.CaCert);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(reply.Body, m,
                                std::regex("\nvantrel_tls_certificate_not_after_timestamp_seconds ([0-9.e+]+)\n")))
      << reply.Body;
  EXPECT_EQ(std::stod(m[1]), std::stod(want));
}

}  // namespace
}  // namespace vantrel::testing
