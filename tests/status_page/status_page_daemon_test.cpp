// The status page of the real daemon, over HTTP in a private network
// namespace, with sets made by the ipset tool.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

void run(const std::string& command) { ASSERT_EQ(Shell(command), 0) << command; }

const std::vector<std::pair<std::string, std::string>> kJson{{"Accept", "application/json"}};

class StatusPageDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run("ipset flush && ipset destroy");
    std::ofstream out(dir + "/restore");
    out << "create full hash:ip maxelem 100\n";
    for (int i = 1; i <= 97; ++i) out << "add full 10.0.0." << i << '\n';
    out << "create empty hash:ip\n"
           "create ports bitmap:port range 0-1023\nadd ports 80\n"
           "create hidden hash:ip maxelem 100000\n";
    // Never shown, but listed in count_mode list: it makes a listing take
    // long enough that the pause after it is seconds, not milliseconds.
    for (int i = 0; i < 50000; ++i) out << "add hidden 10.1." << (i >> 8) << '.' << (i & 255) << '\n';
    out.close();
    run("ipset restore < " + dir + "/restore");
  }
  void TearDown() override { Shell("ipset flush && ipset destroy"); }

  // The configuration: port, log file, then `extra` (top-level keys).
  std::unique_ptr<Daemon> start(const std::string& extra, bool waitForPort = true) {
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n  level: debug\n" + extra);
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{VANTREL_BINARY, "--config", dir + "/c.yaml"});
    if (waitForPort) {
      EXPECT_TRUE(WaitForPort(kPort, 30000)) << daemon->Stderr();
    }
    return daemon;
  }

  std::size_t listings() { return ListingSeconds(dir + "/v.log").size(); }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

// The admitted sets of the kernel, fullest first; a scrape and page loads
// right after it share its listing.
TEST_F(StatusPageDaemonTest, ListsTheAdmittedSetsFromTheScrapesListing) {
  // Counted by listing every member, and a pause of 99 listings' time after
  // each (a second or more with the hidden set): the page loads below come
  // well within it.
  auto daemon = start(
      "ipset:\n  names: [full, empty, ports]\n  count_mode: list\n  max_listing_share: 0.01\n"
      "web:\n  status_page: true\n");
  const auto scraped = std::chrono::steady_clock::now();  // before the listing ended
  auto scrape = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->Status, 200);

  auto json = HttpRequest(kPort, "GET", "/sets", kJson);
  ASSERT_TRUE(json);
  EXPECT_EQ(json->Status, 200);
  EXPECT_EQ(json->Headers["content-type"], "application/json");
  EXPECT_EQ(json->Headers["vary"], "Accept");
  EXPECT_EQ(json->Headers["x-content-type-options"], "nosniff");
  const std::string& body = json->Body;
  const auto full = body.find(R"({"name":"full","type":"hash:ip","entries":97,"max_elements":100,"fill":0.97,)"
                              R"("level":"red",)");
  const auto ports = body.find(R"({"name":"ports","type":"bitmap:port","entries":1,"max_elements":1024,)");
  const auto empty = body.find(R"({"name":"empty","type":"hash:ip","entries":0,"max_elements":65536,"fill":0,)");
  ASSERT_NE(full, std::string::npos) << body;
  ASSERT_NE(ports, std::string::npos) << body;
  ASSERT_NE(empty, std::string::npos) << body;
  EXPECT_LT(full, ports);
  EXPECT_LT(ports, empty);
  EXPECT_EQ(body.find("hidden"), std::string::npos) << "the name filter admits it not";

  auto page = HttpGet(kPort, "/sets");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  EXPECT_EQ(page->Headers["content-type"], "text/html; charset=UTF-8");
  EXPECT_EQ(page->Headers["vary"], "Accept");
  EXPECT_EQ(page->Headers["x-content-type-options"], "nosniff");
  EXPECT_NE(page->Body.find("<td class=\"name\">full</td>"), std::string::npos) << page->Body;

  auto landing = HttpGet(kPort, "/");
  ASSERT_TRUE(landing);
  EXPECT_NE(landing->Body.find("<li><a href=\"/sets\">Sets</a></li>"), std::string::npos) << landing->Body;
  const auto took = ListingSeconds(dir + "/v.log");
  ASSERT_FALSE(took.empty()) << ReadFile(dir + "/v.log");
  if (std::chrono::steady_clock::now() - scraped >= std::chrono::duration<double>(took[0] * 99)) {
    GTEST_SKIP() << "this machine took longer than the window";
  }
  EXPECT_EQ(listings(), 1u) << ReadFile(dir + "/v.log");
}

// Off by default: no route, no link, and /sets is free for the metrics.
TEST_F(StatusPageDaemonTest, OffByDefault) {
  {
    auto daemon = start("");
    auto page = HttpGet(kPort, "/sets");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->Status, 404);
    auto landing = HttpGet(kPort, "/");
    ASSERT_TRUE(landing);
    EXPECT_EQ(landing->Body.find("/sets"), std::string::npos) << landing->Body;
  }
  auto daemon = start("metricsPath: /sets\n");
  auto scrape = HttpGet(kPort, "/sets");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->Status, 200);
  EXPECT_NE(scrape->Body.find("ipset_count{set=\"full\"} 97\n"), std::string::npos) << scrape->Body;
}

// With the page on, the metrics cannot have its path: the start stops
// before the announcement, with the route table's error.
TEST_F(StatusPageDaemonTest, MetricsPathTakenByThePage) {
  auto daemon = start("metricsPath: /sets\nweb:\n  status_page: true\n", false);
  ASSERT_TRUE(daemon->Wait(std::chrono::seconds(10)));
  EXPECT_NE(daemon->ExitCode(), 0);
  const std::string said = daemon->Stdout() + daemon->Stderr() + ReadFile(dir + "/v.log");
  EXPECT_NE(said.find("invalid metrics path \"/sets\": the path is taken by another route"), std::string::npos)
      << said;
  EXPECT_EQ(daemon->Stdout().find("Listening and serving"), std::string::npos);
}

// Behind the same gates as the metrics: basic authentication.
TEST_F(StatusPageDaemonTest, BehindBasicAuthentication) {
  WriteFile(dir + "/web.yml", "basic_auth_users:\n  viewer: " + BcryptHash("secret", 5) + "\n");
  auto daemon = start("web:\n  status_page: true\n  config_file: web.yml\n");
  for (const auto& headers : {std::vector<std::pair<std::string, std::string>>{},
                              std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}}) {
    auto refused = HttpRequest(kPort, "GET", "/sets", headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 401);
    EXPECT_EQ(refused->Body.find("full"), std::string::npos);
  }
  // "viewer:secret"
  auto allowed = HttpRequest(kPort, "GET", "/sets", {{"Authorization", "Basic dmlld2VyOnNlY3JldA=="}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->Status, 200);
  EXPECT_NE(allowed->Body.find("<td class=\"name\">full</td>"), std::string::npos);
}

}  // namespace
}  // namespace vantrel::testing
