// The Debian Prometheus server against the daemon's TLS and basic
// authentication: as a scraper, and as a second reader of the same web
// configuration file.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "tests/e2e_tls/tls_client.h"
#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a real Prometheus process and the daemon side by side on loopback, both working from files
// in a temporary folder. The fixture writes the certificates, web.yml and vantrel.yaml, and each
// test adds its own prometheus.yml before it starts the servers. One test follows a set's size
// from the kernel through the daemon into a Prometheus query. The others give both servers the
// same web.yml and compare which logins they accept and which files they refuse.
constexpr std::uint16_t kDaemonPort = 9115;
constexpr std::uint16_t kPrometheusPort = 9090;
constexpr std::uint16_t kSecuredPrometheusPort = 9091;

// Each test gets a fresh folder holding a valid TLS and login setup, which a test may overwrite
// before it starts a process.
class PrometheusTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without the
    // binary.
    if (!fs::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus not installed";
    // The web configuration names these relative to its own folder.
    const TestPki& pki = SharedPki();
    fs::copy_file(pki.CaCert, dir + "/ca.crt");
    fs::copy_file(pki.ServerCert, dir + "/server.crt");
    fs::copy_file(pki.ServerKey, dir + "/server.key");
    // This key belongs to another certificate; BothRefuseTheSameBrokenFiles pairs it with
    // server.crt to get a mismatch.
    fs::copy_file(pki.OtherKey, dir + "/other.key");
    // Cost 5 means 2^5 = 32 bcrypt rounds, which keeps each password check quick.
    const std::string hash = BcryptHash("secret", 5);
    WriteFile(dir + "/web.yml", "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
                                "basic_auth_users:\n  scraper: " + hash + "\n");
    // The port is written out here and again in the scrape target, so both must change together
    // with kDaemonPort.
    WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + dir +
                                         "/vantrel.log\nweb:\n  config_file: web.yml\n");
  }

  // Starts Prometheus without waiting for it, so callers wait for the port or for the exit.
  // prometheus.yml must already exist. The port is part of the data folder's name: 9091 stores
  // under data9091.
  std::unique_ptr<Daemon> prometheus(std::uint16_t port, const std::vector<std::string>& extra) {
    std::vector<std::string> args{"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                  "--storage.tsdb.path=" + dir + "/data" + std::to_string(port),
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Daemon>(args);
  }

  // tmp must stay declared before dir, whose initializer reads it.
  TempDir tmp;
  const std::string& dir = tmp.Path();
};

TEST_F(PrometheusTlsTest, ScrapesOverTlsWithBasicAuth) {
  // -exist and the flush clear what an earlier run may have left, so the set holds exactly the
  // three addresses the query expects.
  ASSERT_EQ(Shell("ipset create tlsset hash:ip -exist && ipset flush tlsset && "
                  "ipset add tlsset 10.0.0.1 && ipset add tlsset 10.0.0.2 && ipset add tlsset 10.0.0.3"),
            0);
  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
            "scrape_configs:\n  - job_name: vantrel\n    scheme: https\n"
            "    tls_config:\n      ca_file: " + dir + "/ca.crt\n"
            "    basic_auth:\n      username: scraper\n      password: secret\n"
            "    static_configs:\n      - targets: ['127.0.0.1:9115']\n");
  Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
  ASSERT_TRUE(WaitForPort(kDaemonPort, 20000)) << daemon.Stderr();
  auto server = prometheus(kPrometheusPort, {});
  ASSERT_TRUE(WaitForPort(kPrometheusPort, 20000)) << server->Stderr();
  // Matches the end of one result in the query's JSON: the set label, then a pair of timestamp and
  // value, where "3" is the entry count as a string.
  std::regex series(R"("set":"tlsset"\},"value":\[[0-9.]+,"3"\])");
  std::string last;
  bool arrived = false;
  // The query can answer 200 with an empty result until the first scrape is stored, so the loop
  // looks for the series itself, for up to 60 seconds.
  for (auto until = std::chrono::steady_clock::now() + 60s; !arrived && std::chrono::steady_clock::now() < until;) {
    auto reply = HttpGet(kPrometheusPort, "/api/v1/query?query=ipset_count");
    if (reply && reply->Status == 200) {
      last = reply->Body;
      arrived = std::regex_search(last, series);
    }
    if (!arrived) std::this_thread::sleep_for(250ms);
  }
  // EXPECT lets the test go on to remove the set even when the series never arrives.
  EXPECT_TRUE(arrived) << last;
  Shell("ipset destroy tlsset");
}

TEST_F(PrometheusTlsTest, SameWebConfigurationFileAsPrometheus) {
  // Without scrape_configs Prometheus has nothing to scrape; only its own web server matters here.
  WriteFile(dir + "/prometheus.yml", "global:\n  scrape_interval: 1h\n");
  Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
  ASSERT_TRUE(WaitForPort(kDaemonPort, 20000)) << daemon.Stderr();
  auto server = prometheus(kSecuredPrometheusPort, {"--web.config.file=" + dir + "/web.yml"});
  ASSERT_TRUE(WaitForPort(kSecuredPrometheusPort, 20000)) << server->Stderr();

  struct Target {
    std::uint16_t port;
    std::string path;
  };
  const Target targets[] = {{kDaemonPort, "/metrics"}, {kSecuredPrometheusPort, "/-/healthy"}};
  struct Case {
    std::string user, password;
    long want;
  };
  // The third case has neither name nor password, so TlsGet sends no credentials at all.
  const Case cases[] = {
      {"scraper", "wrong", 401}, {"nobody", "secret", 401}, {"", "", 401}, {"scraper", "secret", 200}};
  for (const Target& t : targets) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(t.port) + " " + c.user + ":" + c.password);
      TlsReply r = TlsGet(t.port, TlsRequest{.Path = t.path, .User = c.user, .Password = c.password},
                          dir + "/ca.crt");
      // A failed handshake would leave Status at 0, so it is told apart here from a wrong HTTP
      // answer.
      ASSERT_EQ(r.Code, CURLE_OK) << curl_easy_strerror(r.Code);
      EXPECT_EQ(r.Status, c.want);
      // This Prometheus answers 401 without a challenge; the daemon names the scheme.
      if (c.want == 401 && t.port == kDaemonPort) {
        EXPECT_NE(r.Headers.find("WWW-Authenticate: Basic"), std::string::npos);
      }
    }
  }
}

TEST_F(PrometheusTlsTest, BothRefuseTheSameBrokenFiles) {
  WriteFile(dir + "/prometheus.yml", "global:\n  scrape_interval: 1h\n");
  // In order: an unknown key, a client CA without a client_auth_type, a plain password in place of
  // a hash, a key of another certificate, and a header that may not be set.
  const std::string broken[] = {
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  certfile: x\n",
      "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n  client_ca_file: ca.crt\n",
      "basic_auth_users:\n  scraper: secret\n",
      "tls_server_config:\n  cert_file: server.crt\n  key_file: other.key\n",
      "http_server_config:\n  headers:\n    Server: x\n",
  };
  for (const std::string& web : broken) {
    SCOPED_TRACE(web);
    WriteFile(dir + "/web.yml", web);
    Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
    // Refusing means exiting: a server still running after 20 seconds has accepted the file.
    ASSERT_TRUE(daemon.Wait(20s));
    EXPECT_EQ(daemon.ExitCode(), 1) << daemon.Stderr();
    auto server = prometheus(kSecuredPrometheusPort, {"--web.config.file=" + dir + "/web.yml"});
    ASSERT_TRUE(server->Wait(20s)) << "prometheus accepted it";
    EXPECT_NE(server->ExitCode(), 0);
  }
}

}  // namespace
}  // namespace vantrel::testing
