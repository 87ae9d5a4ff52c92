// A real Prometheus server scraping the real daemon, inside a private network
// namespace with real ipsets: the series must reach Prometheus with the right
// values, with the text format and with protobuf.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// Runs Prometheus and promtool against a live daemon whose sets were loaded into the kernel before
// the first test. In the two format tests a scrape goes from Prometheus through a one-thread proxy
// to the daemon, and the test then asks Prometheus's query API for the values and the proxy for
// the content types it saw. The promtool and alert rule tests talk to the daemon directly. Ports
// are fixed, so each test brings up its own processes one after another, waiting for a port to
// answer before the next step relies on it.
constexpr std::uint16_t kDaemonPort = 9115;
constexpr std::uint16_t kProxyPort = 9116;
constexpr std::uint16_t kPrometheusPort = 9090;
constexpr int kBigSet = 20000;

// The sets live in the kernel, not in the temporary directory, so they outlast SetUp and are
// shared by the tests that follow. A test that adds sets of its own has to remove them again.
class PrivateNetnsWithSets : public PrivateNetnsEnvironment {
 public:
  void SetUp() override {
    PrivateNetnsEnvironment::SetUp();
    // A fatal failure in the base class only returns from that function. Without this check the
    // ipset commands below would run even though the namespace setup had failed.
    if (::testing::Test::HasFatalFailure()) return;
    const TempDir dir;
    std::string restore = "create big hash:ip maxelem 65536\n";
    for (int i = 0; i < kBigSet; ++i) {
      restore += "add big 10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256) + "\n";
    }
    restore += "create small hash:net\nadd small 192.168.0.0/24\nadd small 192.168.2.0/24\n";
    restore += "create empty hash:ip\n";
    WriteFile(dir / "sets", restore);
    ASSERT_EQ(Shell("ipset restore < " + dir / "sets"), 0);
  }
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsWithSets);

// Sits between Prometheus and the daemon and records the Content-Type of
// every answer, so the test can tell which format was really served.
class RecordingProxy {
 public:
  RecordingProxy() {
    listener = UniqueFd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    int one = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kProxyPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener.get(), 16);
    // Started last, in the body and not in an initialiser: the socket must be listening already,
    // and the members declared after worker, which loop() uses, must be constructed.
    worker = std::thread([this] { loop(); });
  }
  ~RecordingProxy() {
    // Set before the shutdown, because the shutdown wakes the blocked accept4 and the loop then
    // tests this flag. In the other order the worker could go back to accepting.
    stop = true;
    ::shutdown(listener.get(), SHUT_RDWR);
    worker.join();
  }
  std::set<std::string> ContentTypes() {
    std::lock_guard lock(mu);
    return types;
  }

 private:
  void loop() {
    while (!stop) {
      UniqueFd client{::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)};
      if (!client) continue;
      // Limits each wait for request bytes to 5 seconds. A client that connects and stays silent
      // would otherwise hold the only worker, and with it the join in the destructor.
      timeval tv{5, 0};
      ::setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string request;
      char buf[8192];
      // Searches the whole buffer after each read, since the blank line that ends the head may be
      // split over two of them.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      // One request per connection keeps the proxy simple.
      std::string head = request.substr(0, end);
      // The match begins with the line break before the header, so removing it leaves the
      // neighbouring lines intact. It works on the head without its final blank line, which is why
      // that is put back below.
      std::regex connection("\r\nConnection:[^\r]*", std::regex::icase);
      head = std::regex_replace(head, connection, "");
      head += "\r\nConnection: close\r\n\r\n";
      UniqueFd upstream{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(kDaemonPort);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(upstream.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) continue;
      ::send(upstream.get(), head.data(), head.size(), MSG_NOSIGNAL);
      std::string reply;
      // Reads until the daemon closes, as the Connection: close header asks. That spares the proxy
      // from parsing lengths or chunks.
      for (;;) {
        ssize_t n = ::recv(upstream.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<std::size_t>(n));
      }
      std::smatch m;
      std::regex type("\r\nContent-Type: ([^\r]*)", std::regex::icase);
      if (std::regex_search(reply, m, type)) {
        // The type is stored before the answer is passed on, so once Prometheus shows a value from
        // a scrape, its type is already in the set. The lock is needed because the test reads the
        // set while the worker runs.
        std::lock_guard lock(mu);
        types.insert(m[1]);
      }
      // The daemon closes after the answer, so the client sees the end too.
      std::string closing = std::regex_replace(reply, std::regex("\r\nConnection: keep-alive", std::regex::icase), "");
      ::send(client.get(), closing.data(), closing.size(), MSG_NOSIGNAL);
    }
  }

  UniqueFd listener;
  std::thread worker;
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::set<std::string> types;
};

class PrometheusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus not installed";
    WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/vantrel.log\n");
    // The target is the proxy's port, not the daemon's. The one-second interval keeps the wait for
    // a first scrape short.
    WriteFile(dir + "/prometheus.yml",
              "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
              "scrape_configs:\n  - job_name: vantrel\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" + std::to_string(kProxyPort) + "']\n");
  }

  // Polls Prometheus's query API until every set shows its count.
  bool seriesArrive(std::string* last) {
    // The empty set must be present with the value 0; a missing series does not match.
    const std::vector<std::pair<std::string, int>> want{{"big", kBigSet}, {"small", 2}, {"empty", 0}};
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      auto reply = HttpGet(kPrometheusPort, "/api/v1/query?query=ipset_count");
      if (reply && reply->Status == 200) {
        *last = reply->Body;
        bool all = true;
        for (const auto& [set, value] : want) {
          // Matches text such as "set":"small"},"value":[1700000000.1,"2"]. The closing brace
          // requires set to be the last label, and the quotes around the number keep 2 from
          // matching 20000.
          std::regex series("\"set\":\"" + set + "\"\\},\"value\":\\[[0-9.]+,\"" +
                            std::to_string(value) + "\"\\]");
          all = all && std::regex_search(reply->Body, series);
        }
        if (all) return true;
      }
      std::this_thread::sleep_for(250ms);
    }
    return false;
  }

  // Locals are destroyed in reverse order, so Prometheus goes first, then the proxy, then the
  // daemon. The proxy's worker may still be reading from the daemon when it is joined, so keep the
  // declarations in this order.
  void scrapeWith(const std::vector<std::string>& extraFlags, const std::string& wantType) {
    Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
    ASSERT_TRUE(WaitForPort(kDaemonPort, 30000)) << daemon.Stderr();
    RecordingProxy proxy;
    std::filesystem::remove_all(dir + "/data");
    std::vector<std::string> args{"/usr/bin/prometheus",
                                  "--config.file=" + dir + "/prometheus.yml",
                                  "--storage.tsdb.path=" + dir + "/data",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)};
    args.insert(args.end(), extraFlags.begin(), extraFlags.end());
    Daemon prometheus(args);
    ASSERT_TRUE(WaitForPort(kPrometheusPort, 20000)) << prometheus.Stderr();
    std::string last;
    EXPECT_TRUE(seriesArrive(&last)) << "last answer: " << last;
    bool served = false;
    for (const std::string& type : proxy.ContentTypes()) {
      // Compares only the start, so further parameters after the wanted ones do not matter. One
      // matching answer is enough.
      served = served || type.starts_with(wantType);
    }
    EXPECT_TRUE(served) << "no answer of type " << wantType;
    prometheus.Signal(SIGTERM);
    prometheus.Wait(10s);
  }

  TempDir tmp;
  // Refers into tmp, so tmp must stay declared above it.
  const std::string& dir = tmp.Path();
};

TEST_F(PrometheusTest, TextFormatScrapesReachPrometheus) {
  scrapeWith({}, "text/plain; version=0.0.4");
}

TEST_F(PrometheusTest, ProtobufScrapesReachPrometheus) {
  // With this feature flag Prometheus prefers protobuf when it negotiates the scrape format.
  scrapeWith({"--enable-feature=native-histograms"},
             "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
}

TEST_F(PrometheusTest, PromtoolAcceptsTheTextOutput) {
  Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
  ASSERT_TRUE(WaitForPort(kDaemonPort, 30000)) << daemon.Stderr();
  auto reply = HttpGet(kDaemonPort, "/metrics");
  ASSERT_TRUE(reply);
  ASSERT_EQ(reply->Status, 200);
  // The newline at the end pins the whole value: 200001 would not match.
  EXPECT_NE(reply->Body.find("ipset_count{set=\"big\"} 20000\n"), std::string::npos) << reply->Body;
  WriteFile(dir + "/metrics.txt", reply->Body);
  // The one lint finding promtool has is about the metric's fixed name (a
  // "_count" suffix on a gauge); any parse error or other finding fails.
  int status = Shell("promtool check metrics < " + dir + "/metrics.txt > " + dir + "/lint 2>&1");
  // Holds standard output and standard error together, so an additional message on either breaks
  // the exact comparison below.
  std::string lint = ReadFile(dir + "/lint");
  EXPECT_TRUE(status == 0 || (status == 3 && lint ==
      "ipset_count non-histogram and non-summary metrics should not have \"_count\" suffix\n"))
      << "status " << status << ": " << lint;
}

// The shipped rules loaded into a real Prometheus: a hash set filled past
// 90 % shows its warning pending (its 10 minutes are promtool's to test), a
// full one fires at once, and a bitmap as full as either raises nothing.
TEST_F(PrometheusTest, ShippedRulesSeeAFillingSet) {
  WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + dir +
                                       "/vantrel.log\nipset:\n  extended_metrics: true\n");
  Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
  ASSERT_TRUE(WaitForPort(kDaemonPort, 30000)) << daemon.Stderr();
  auto own = HttpGet(kDaemonPort, "/metrics");
  ASSERT_TRUE(own);
  // The leading newline and trailing space select a sample line; the HELP and TYPE comments, where
  // the name follows other words, do not count.
  if (own->Body.find("\nipset_up ") == std::string::npos) {
    GTEST_SKIP() << "the daemon's /metrics has no ipset_up: ipset.extended_metrics is not built";
  }

  std::string restore = "create nearfull hash:ip maxelem 100\ncreate full hash:ip maxelem 16\n"
                        "create ports bitmap:port range 0-99\n";
  // Fills nearfull to 95 of 100 and the bitmap to 95 of its 100 ports, the same share, so only the
  // set type tells them apart. The next loop fills all 16 places of full.
  for (int i = 0; i < 95; ++i) {
    restore += "add nearfull 10.2.0." + std::to_string(i) + "\nadd ports " + std::to_string(i) + "\n";
  }
  for (int i = 0; i < 16; ++i) restore += "add full 10.3.0." + std::to_string(i) + "\n";
  WriteFile(dir + "/sets", restore);
  ASSERT_EQ(Shell("ipset restore < " + dir + "/sets"), 0);
  // Cleans up on any later return, including a failed ASSERT. The semicolons let each destroy run
  // even if the one before it failed.
  struct DestroySets {
    ~DestroySets() { Shell("ipset destroy nearfull; ipset destroy full; ipset destroy ports"); }
  } destroySets;

  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " VANTREL_SOURCE_DIR "/packaging/alerts.yml\n"
            "scrape_configs:\n  - job_name: vantrel\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(kDaemonPort) + "']\n");
  Daemon prometheus({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                     "--storage.tsdb.path=" + dir + "/data",
                     "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)});
  ASSERT_TRUE(WaitForPort(kPrometheusPort, 20000)) << prometheus.Stderr();

  // Labels come sorted by name in the query API's answer.
  const std::regex nearFull(
      "\"alertname\":\"IPSetNearlyFull\",\"alertstate\":\"pending\",[^}]*\"set\":\"nearfull\","
      "\"severity\":\"warning\",\"type\":\"hash:ip\"");
  const std::regex full(
      "\"alertname\":\"IPSetFull\",\"alertstate\":\"firing\",[^}]*\"set\":\"full\","
      "\"severity\":\"critical\",\"type\":\"hash:ip\"");
  std::string last;
  bool seen = false;
  // The sleep is in the loop's increment, so it also runs after continue and a failing query does
  // not spin.
  for (auto until = std::chrono::steady_clock::now() + 60s;
       !seen && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(250ms)) {
    auto reply = HttpGet(kPrometheusPort, "/api/v1/query?query=ALERTS");
    if (!reply || reply->Status != 200) continue;
    last = reply->Body;
    // Both alerts must be in the same answer. The checks for unwanted alerts below then read that
    // answer, taken when the rules had demonstrably been evaluated.
    seen = std::regex_search(last, nearFull) && std::regex_search(last, full);
  }
  EXPECT_TRUE(seen) << "last answer: " << last;
  // Neither the bitmap nor the roomy sets are close to full.
  for (const char* set : {"ports", "big", "small"}) {
    // The optional group covers both alert names. The set big holds 20000 of 65536 entries, about
    // 31 %.
    std::regex fullness("\"alertname\":\"IPSet(Nearly)?Full\",[^}]*\"set\":\"" + std::string(set) + "\"");
    EXPECT_FALSE(std::regex_search(last, fullness)) << set << ": " << last;
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait(10s);
}

}  // namespace
}  // namespace vantrel::testing
