// Every family a scrape exposes with every option on is in docs/metrics.md,
// with its type, labels and help text as the scrape gives them: the real
// daemon over TLS, with ipsets and an nftables set in a private network
// namespace.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/e2e_tls/tls_client.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"
#include "tests/support/pki.h"

namespace vantrel::testing {
namespace {

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

struct Family {
  std::string Type;
  std::string Help;
  std::set<std::string> Labels;
  bool operator==(const Family&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Family& f) {
  out << f.Type << " [";
  for (const std::string& label : f.Labels) out << label << " ";
  return out << "] " << f.Help;
}

// The families of a text exposition, the labels gathered from their samples.
std::map<std::string, Family> scraped(const std::string& body) {
  std::map<std::string, Family> out;
  const std::regex label(R"re(([A-Za-z_][A-Za-z0-9_]*)="(?:[^"\\]|\\.)*")re");
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      const auto space = rest.find(' ');
      Family& f = out[rest.substr(0, space)];
      (line[2] == 'H' ? f.Help : f.Type) = rest.substr(space + 1);
      continue;
    }
    const auto end = line.find_first_of("{ ");
    if (line.empty() || line[0] == '#' || end == std::string::npos) continue;
    Family& f = out[line.substr(0, end)];
    if (line[end] != '{') continue;
    const std::string labels = line.substr(end, line.rfind('}') - end);
    for (std::sregex_iterator m(labels.begin(), labels.end(), label), last; m != last; ++m) {
      f.Labels.insert((*m)[1]);
    }
  }
  return out;
}

std::string trim(std::string text) {
  text.erase(0, text.find_first_not_of(' '));
  text.erase(text.find_last_not_of(' ') + 1);
  return text;
}

// The rows of the table under "## Every family":
// | `name` | type | `label`, `label` | help text | present with |
std::map<std::string, Family> documented() {
  std::ifstream in(VANTREL_SOURCE_DIR "/docs/metrics.md");
  EXPECT_TRUE(in) << "cannot read docs/metrics.md";
  std::map<std::string, Family> out;
  bool inTable = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("## ")) inTable = line == "## Every family";
    if (!inTable || !line.starts_with("| `")) continue;
    std::vector<std::string> cells;
    std::istringstream row(line.substr(1));
    for (std::string cell; std::getline(row, cell, '|');) cells.push_back(trim(cell));
    if (cells.size() < 4) continue;
    Family& f = out[cells[0].substr(1, cells[0].size() - 2)];
    f.Type = cells[1];
    f.Help = cells[3];
    std::istringstream labels(cells[2]);
    for (std::string label; std::getline(labels, label, ',');) {
      label = trim(label);
      f.Labels.insert(label.substr(1, label.size() - 2));  // without its backticks
    }
  }
  return out;
}

class MetricFamiliesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Counters and timeouts on both kinds, so that every member family has
    // something to count; a declared size for nftables_set_max_elements.
    ASSERT_EQ(Shell("ipset create stats hash:ip counters timeout 600 && "
                    "ipset add stats 10.0.0.1 packets 5 bytes 50 && ipset add stats 10.0.0.2 timeout 0 && "
                    "nft add table inet t && "
                    "nft add set inet t s '{ type ipv4_addr; size 64; flags timeout; counter; }' && "
                    "nft add element inet t s '{ 10.0.0.1 counter packets 3 bytes 30, 10.0.0.2 timeout 1h, 10.0.0.3 }'"),
              0);
  }
  void TearDown() override { Shell("nft flush ruleset; ipset destroy stats"); }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

TEST_F(MetricFamiliesTest, EveryScrapedFamilyIsDocumented) {
  const TestPki& pki = SharedPki();
  WriteFile(dir + "/web.yml",
            "tls_server_config:\n  cert_file: " + pki.ServerCert + "\n  key_file: " + pki.ServerKey + "\n");
  WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir +
                                 "/v.log\n"
                                 "exporter_metrics: true\n"
                                 "ipset:\n  extended_metrics: true\n  member_stats: [all]\n"
                                 "  member_stats_top: 3\n  max_listing_share: 1\n"
                                 "nftables:\n  enabled: true\n  extended_metrics: true\n  member_stats: all\n"
                                 "  member_stats_top: 3\n"
                                 "web:\n  config_file: web.yml\n  status_page: true\n");
  Daemon daemon({"", "--config", dir + "/c.yaml"});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << daemon.Stderr();

  // The second scrape finds the first one counted.
  TlsReply reply;
  for (int i = 0; i < 2; ++i) reply = TlsGet(kPort, {.Path = "/metrics"}, pki.CaCert);
  ASSERT_EQ(reply.Status, 200) << reply.Body;
  const std::map<std::string, Family> got = scraped(reply.Body);
  const std::map<std::string, Family> docs = documented();
  ASSERT_FALSE(got.empty());

  for (const auto& [name, family] : got) {
    SCOPED_TRACE(name);
    const auto doc = docs.find(name);
    if (doc == docs.end()) {
      ADD_FAILURE() << "docs/metrics.md has no row for " << name << ": " << family;
      continue;
    }
    EXPECT_EQ(doc->second, family) << "docs/metrics.md differs from the scrape";
  }
  // Every option is on: a documented family the scrape lacks is misspelt, or
  // gone from the daemon.
  std::vector<std::string> notScraped;
  for (const auto& [name, family] : docs) {
    if (!got.contains(name)) notScraped.push_back(name);
  }
  EXPECT_THAT(notScraped, ::testing::IsEmpty()) << "docs/metrics.md lists families the scrape lacks:\n"
                                                << reply.Body;
}

}  // namespace
}  // namespace vantrel::testing
