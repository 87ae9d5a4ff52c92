// Every query of the shipped dashboard, run against a real Prometheus that
// scrapes the real daemon (extended and exporter metrics on) and the nftables
// collector, and evaluates the shipped rules, inside a private network
// namespace with real ipsets and nftables sets: each must return at least one
// series, and each template variable its label.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/prom/handler.h"
#include "lib/prom/registry.h"
#include "src/nftables/collector.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/loopback_server.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kDaemonPort = 9115;
constexpr std::uint16_t kPrometheusPort = 9090;

class PrivateNetnsWithSets : public PrivateNetnsEnvironment {
 public:
  void SetUp() override {
    PrivateNetnsEnvironment::SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    // A hash set nearly full, a bitmap, and a list:set referring to both.
    std::string restore = "create blocklist hash:ip maxelem 100\ncreate ports bitmap:port range 0-99\n";
    for (int i = 0; i < 95; ++i) {
      restore += "add blocklist 10.2.0." + std::to_string(i) + "\nadd ports " + std::to_string(i) + "\n";
    }
    restore += "create both list:set\nadd both blocklist\nadd both ports\n";
    const TempDir dir;
    WriteFile(dir / "sets", restore);
    ASSERT_EQ(Shell("ipset restore < " + (dir / "sets")), 0);
    // An nftables set nearly full of its size.
    std::string nft = "table inet filter {\n  set blocklist {\n    type ipv4_addr\n    size 100\n    elements = { ";
    for (int i = 0; i < 95; ++i) nft += (i ? ", 10.3.0." : "10.3.0.") + std::to_string(i);
    nft += " }\n  }\n}\n";
    WriteFile(dir / "ruleset", nft);
    ASSERT_EQ(Shell("nft -f " + (dir / "ruleset")), 0) << nft;
  }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsWithSets);

std::string UrlEncode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

// What Grafana sends for "All" and for the rate window.
std::string Substitute(std::string query) {
  for (const auto& [from, to] :
       {std::pair{"$__rate_interval", "15s"}, {"$instance", ".+"}, {"$set", ".+"}, {"$nftset", ".+"}}) {
    for (std::size_t at; (at = query.find(from)) != std::string::npos;) query.replace(at, std::string(from).size(), to);
  }
  return query;
}

struct Query {
  std::string Expr;
  std::string Label;  // set for a template variable: the label it lists
};

std::vector<Query> DashboardQueries(const std::string& dir) {
  int status = Shell("jsonnet -S --tla-code-file dashboard=" VANTREL_SOURCE_DIR
                     "/packaging/mixin/dashboards/vantrel.json " VANTREL_SOURCE_DIR
                     "/tests/mixin/queries.jsonnet > " + dir + "/queries 2> " + dir + "/queries.err");
  EXPECT_EQ(status, 0) << ReadFile(dir + "/queries.err");
  std::vector<Query> queries;
  std::istringstream lines(ReadFile(dir + "/queries"));
  const std::regex labelValues(R"(label_values\((.*), (\w+)\))");
  for (std::string line; std::getline(lines, line);) {
    if (line.empty()) continue;
    std::size_t tab = line.find('\t');
    std::string kind = line.substr(0, tab);
    std::string text = line.substr(tab + 1);
    std::smatch m;
    if (kind == "label" && std::regex_match(text, m, labelValues)) {
      queries.push_back({Substitute(m[1]), m[2]});
    } else {
      EXPECT_EQ(kind, "query") << "a variable this test cannot run: " << text;
      queries.push_back({Substitute(text), ""});
    }
  }
  return queries;
}

TEST(DashboardTest, EveryQueryReturnsSeries) {
  if (!std::filesystem::exists("/usr/bin/prometheus")) GTEST_SKIP() << "prometheus not installed";
  const TempDir tmp;
  const std::string dir = tmp.Path();
  std::vector<Query> queries = DashboardQueries(dir);
  ASSERT_GT(queries.size(), 10u);

  WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + dir +
                                       "/vantrel.log\nipset:\n  extended_metrics: true\nexporter_metrics: true\n");
  Daemon daemon({"", "--config", dir + "/vantrel.yaml"});
  ASSERT_TRUE(WaitForPort(kDaemonPort, 30000)) << daemon.Stderr();
  // The daemon's configuration does not reach the nftables collector yet:
  // the collector itself, on the real sets, is the job's second target.
  nftables::NftablesOptions nftOptions;
  nftOptions.Mode = nftables::Enabled::On;
  nftOptions.ExtendedMetrics = true;
  auto registry = std::make_shared<prom::Registry>();
  ASSERT_TRUE(registry->Register(std::make_shared<nftables::NftablesCount>(nftOptions, nftables::Observer{}, nullptr)));
  LoopbackServer nftTarget(prom::HandlerFor(registry));
  ASSERT_NE(nftTarget.Port(), 0);
  WriteFile(dir + "/prometheus.yml",
            "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - " VANTREL_SOURCE_DIR "/packaging/alerts.yml\n"
            "  - " VANTREL_SOURCE_DIR "/packaging/mixin/rules.yml\n"
            "scrape_configs:\n  - job_name: vantrel\n    static_configs:\n"
            "      - targets: ['127.0.0.1:" + std::to_string(kDaemonPort) + "', '127.0.0.1:" +
                std::to_string(nftTarget.Port()) + "']\n");
  Daemon prometheus({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                     "--storage.tsdb.path=" + dir + "/data",
                     "--web.listen-address=127.0.0.1:" + std::to_string(kPrometheusPort)});
  ASSERT_TRUE(WaitForPort(kPrometheusPort, 20000)) << prometheus.Stderr();

  // One deadline for all: rates need two scrapes, recorded series one
  // evaluation after a scrape.
  auto until = std::chrono::steady_clock::now() + 60s;
  for (const Query& query : queries) {
    std::string last;
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
      auto reply = HttpGet(kPrometheusPort, "/api/v1/query?query=" + UrlEncode(query.Expr));
      if (reply && reply->Status == 200) {
        last = reply->Body;
        answered = last.find("\"result\":[{") != std::string::npos &&
                   (query.Label.empty() || last.find("\"" + query.Label + "\":\"") != std::string::npos);
      }
      if (!answered) std::this_thread::sleep_for(250ms);
    }
    EXPECT_TRUE(answered) << query.Expr << (query.Label.empty() ? "" : " (label " + query.Label + ")")
                          << "\nlast answer: " << last;
  }
  prometheus.Signal(SIGTERM);
  prometheus.Wait(10s);
}

}  // namespace
}  // namespace vantrel::testing
