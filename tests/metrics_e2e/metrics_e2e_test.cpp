// The daemon scraped over HTTP in a private network namespace, with sets
// made by the ipset tool.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"
#include "tests/support/raw_client.h"

namespace vantrel::testing {
namespace {

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

void run(const std::string& command) { ASSERT_EQ(Shell(command), 0) << command; }

class MetricsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    run("ipset flush && ipset destroy");
    std::string restore = dir + "/restore";
    std::ofstream out(restore);
    out << "create big hash:ip maxelem 100000\n";
    for (int i = 0; i < 50000; ++i) out << "add big 10.0." << (i >> 8) << '.' << (i & 255) << '\n';
    out << "create empty hash:ip\ncreate web hash:ip\nadd web 192.0.2.1\n";
    out.close();
    run("ipset restore < " + restore);
  }
  void TearDown() override {
    Shell("ipset flush && ipset destroy");
  }

  // The daemon on kPort with the given extra configuration lines; argv
  // starts with `prefix` (a wrapper such as setpriv) when given.
  std::unique_ptr<Daemon> start(const std::string& extra = "", std::vector<std::string> prefix = {}) {
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n" + extra);
    prefix.push_back(VANTREL_BINARY);  // the daemon of this build
    prefix.insert(prefix.end(), {"--config", dir + "/c.yaml"});
    auto daemon = std::make_unique<Daemon>(prefix);
    EXPECT_TRUE(WaitForPort(kPort, 10000)) << daemon->Stderr();
    return daemon;
  }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

constexpr const char* kAllSets =
    "# HELP ipset_count The total number of ipset entries\n"
    "# TYPE ipset_count gauge\n"
    "ipset_count{set=\"big\"} 50000\n"
    "ipset_count{set=\"empty\"} 0\n"
    "ipset_count{set=\"web\"} 1\n";

// A set this large spans many kernel messages; it must still be one exact
// sample, on every one of many overlapping scrapes.
TEST_F(MetricsE2eTest, ConcurrentScrapesSeeEverySetOnce) {
  auto daemon = start();
  auto first = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Status, 200);
  EXPECT_EQ(first->Body, kAllSets);

  std::vector<std::optional<HttpReply>> replies(32);
  {
    std::vector<std::jthread> threads;
    for (auto& r : replies) threads.emplace_back([&r] { r = HttpGet(kPort, "/metrics"); });
  }
  for (const auto& r : replies) {
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_EQ(r->Body, kAllSets);
  }
}

// Many more scrapes than workers, over HTTP, on a set that takes the kernel
// a while to list: the queued ones take the listing that ran when they
// arrived, so a burst costs one or two listings, and each still sees every
// entry.
TEST_F(MetricsE2eTest, ABurstOfScrapesSharesTheKernelListing) {
  std::string restore = dir + "/huge";
  {
    std::ofstream out(restore);
    out << "create huge hash:ip maxelem 300000\n";
    for (int i = 0; i < 200000; ++i) out << "add huge 10." << (i >> 16) + 1 << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
  }
  run("ipset restore < " + restore);
  auto daemon = start("  level: debug\nipset:\n  names: [huge]\n");  // continues the log section

  // Connected first, then sent back to back from one thread, so that every
  // request arrives while the first listing runs, however slow the build.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<RawClient>(kPort));
    ASSERT_TRUE(clients.back()->Connected());
  }
  for (auto& c : clients) ASSERT_TRUE(c->Send("GET /metrics HTTP/1.1\r\nHost: t\r\n\r\n"));
  for (auto& c : clients) {
    auto r = c->Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Status, 200);
    EXPECT_NE(r->Body.find("ipset_count{set=\"huge\"} 200000\n"), std::string::npos);
  }
  const std::size_t listings = ListingSeconds(dir + "/v.log").size();
  EXPECT_GE(listings, 1u);
  EXPECT_LE(listings, 2u);
}

TEST_F(MetricsE2eTest, ConfiguredNamesNarrowTheSets) {
  auto daemon = start("ipset:\n  names: [web, Big, missing]\n");
  auto reply = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body,
            "# HELP ipset_count The total number of ipset entries\n"
            "# TYPE ipset_count gauge\n"
            "ipset_count{set=\"web\"} 1\n");
}

// Without CAP_NET_ADMIN the kernel refuses the listing: the scrape still
// answers 200, without the family, and the log file says why.
TEST_F(MetricsE2eTest, FailedListingIsLoggedWithItsReason) {
  auto daemon = start("", {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
  auto reply = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, "");
  std::string log;
  for (int i = 0; i < 50 && log.find("Failed to list ipsets") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    log = ReadFile(dir + "/v.log");
  }
  EXPECT_NE(log.find("Failed to list ipsets"), std::string::npos) << log;
  EXPECT_NE(log.find("operation not permitted"), std::string::npos) << log;
}

// The count modes and the extended key left off change nothing in the body.
TEST_F(MetricsE2eTest, BodyUnchangedWithTheNewKeysOff) {
  for (const char* extra : {"ipset:\n  extended_metrics: false\n",
                            "ipset:\n  count_mode: header\n  extended_metrics: false\n",
                            "ipset:\n  count_mode: auto\n"}) {
    SCOPED_TRACE(extra);
    auto daemon = start(extra);
    auto reply = HttpGet(kPort, "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Body, kAllSets);
    daemon.reset();
  }
}

// With extended metrics on, promtool finds nothing to say but its one lint
// on ipset_count's fixed name.
TEST_F(MetricsE2eTest, ExtendedMetricsPassPromtool) {
  auto daemon = start("ipset:\n  extended_metrics: true\n  count_mode: auto\n");
  auto reply = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  for (const char* line : {"# TYPE ipset_max_elements gauge\n", "ipset_max_elements{set=\"big\"} 100000\n",
                           "ipset_info{set=\"web\",type=\"hash:ip\"} 1\n", "ipset_up 1\n",
                           "ipset_references{set=\"empty\"} 0\n", "# TYPE ipset_listing_duration_seconds gauge\n"})
    EXPECT_NE(reply->Body.find(line), std::string::npos) << line << reply->Body;
  WriteFile(dir + "/body", reply->Body);
  const int rc = Shell("promtool check metrics < " + dir + "/body > " + dir + "/lint 2>&1");
  const std::string lint = ReadFile(dir + "/lint");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < lint.size();) {
    std::size_t end = lint.find('\n', at);
    if (end == std::string::npos) end = lint.size();
    if (end > at) lines.push_back(lint.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 1u) << lint;
  EXPECT_EQ(lines[0].rfind("ipset_count", 0), 0u) << lint;
  EXPECT_NE(rc, 0);  // promtool reports the lint through its status
}

// With extended metrics, a failed listing shows as ipset_up 0 in the body.
TEST_F(MetricsE2eTest, FailedListingIsDownWithExtendedMetrics) {
  auto daemon = start("ipset:\n  extended_metrics: true\n",
                      {"/usr/bin/setpriv", "--inh-caps=-net_admin", "--bounding-set=-net_admin"});
  auto reply = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_NE(reply->Body.find("\nipset_up 0\n"), std::string::npos) << reply->Body;
  EXPECT_NE(reply->Body.find("\nipset_listing_duration_seconds "), std::string::npos) << reply->Body;
  EXPECT_EQ(reply->Body.find("ipset_count"), std::string::npos) << reply->Body;
}

// The share rule over HTTP, on a 200,000-entry set listed in list mode. A
// first daemon at share 1 tells how long a listing takes here; the share is
// then chosen so the window is about two seconds, whatever the machine. The
// window is read again from the tested daemon's own debug line, and every
// assertion about "inside" or "after" it is checked against the clock first,
// so a slow machine skips instead of racing.
TEST_F(MetricsE2eTest, ScrapesInsideTheWindowShareTheLastListing) {
  using Clock = std::chrono::steady_clock;
  std::string restore = dir + "/huge";
  {
    std::ofstream out(restore);
    out << "create huge hash:ip maxelem 300000\n";
    for (int i = 0; i < 200000; ++i) out << "add huge 10." << (i >> 16) + 1 << '.' << ((i >> 8) & 255) << '.' << (i & 255) << '\n';
  }
  run("ipset restore < " + restore);
  const std::string logPath = dir + "/v.log";
  const std::string common = "  level: debug\nipset:\n  names: [huge]\n  count_mode: list\n";
  // The share that makes a listing of `took` seconds open a 2 s window.
  const auto shareFor = [](double took) { return std::clamp(took / (took + 2.0), 0.01, 1.0); };
  double share = 0;
  {
    // Two listings, timed by the faster: the first, cold one can take twice
    // as long as the daemon's under test, and shrink its window by as much.
    auto probe = start(common + "  max_listing_share: 1\n");
    ASSERT_TRUE(HttpGet(kPort, "/metrics"));
    ASSERT_TRUE(HttpGet(kPort, "/metrics"));
    auto took = ListingSeconds(logPath);
    ASSERT_EQ(took.size(), 2u);
    share = shareFor(std::min(took[0], took[1]));
  }

  // A listing can still come out much faster than the probe's (a sanitizer
  // build, a machine that just went quiet): then the window is short, and the
  // daemon is started again with the share its own listing asks for.
  std::unique_ptr<Daemon> daemon;
  std::optional<HttpReply> first;
  Clock::time_point firstSent, firstDone;
  std::chrono::duration<double> window{0};
  double listed = 0;
  for (int attempt = 0; attempt < 3 && window.count() < 1.0; ++attempt) {
    if (attempt > 0) share = shareFor(listed);
    daemon.reset();
    std::filesystem::remove(logPath);
    daemon = start(common + "  max_listing_share: " + std::to_string(share) + "\n");
    firstSent = Clock::now();
    first = HttpGet(kPort, "/metrics");
    firstDone = Clock::now();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->Status, 200);
    ASSERT_NE(first->Body.find("ipset_count{set=\"huge\"} 200000\n"), std::string::npos) << first->Body;
    auto listings = ListingSeconds(logPath);
    ASSERT_EQ(listings.size(), 1u);
    listed = listings[0];
    window = std::chrono::duration<double>(listed * (1 / std::stod(std::to_string(share)) - 1));
  }
  ASSERT_GE(window.count(), 1.0) << "the listing took " << listed << " s at share " << share;

  // A set changed after the listing is not seen inside the window.
  run("ipset add huge 192.0.2.1");
  auto second = HttpGet(kPort, "/metrics");
  const auto secondDone = Clock::now();
  ASSERT_TRUE(second);
  // The listing ended after firstSent and the request came before secondDone.
  if (secondDone - firstSent >= window) GTEST_SKIP() << "this machine took longer than the window";
  EXPECT_EQ(second->Body, first->Body);
  EXPECT_EQ(ListingSeconds(logPath).size(), 1u);

  // After the window: a new listing, which sees the change. The daemon times
  // the listing itself, a little longer than the logged duration, but never
  // longer than the first request took: that bounds its window.
  const auto longest = std::chrono::duration<double>(firstDone - firstSent) * (1 / std::stod(std::to_string(share)) - 1);
  std::this_thread::sleep_until(firstDone + std::chrono::duration_cast<Clock::duration>(std::max(window, longest)) +
                                std::chrono::milliseconds(100));
  auto third = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(third);
  EXPECT_NE(third->Body.find("ipset_count{set=\"huge\"} 200001\n"), std::string::npos) << third->Body;
  EXPECT_EQ(ListingSeconds(logPath).size(), 2u);
}

// At share 1 every scrape lists, as before the share rule.
TEST_F(MetricsE2eTest, AtShareOneEveryScrapeLists) {
  auto daemon = start("  level: debug\nipset:\n  max_listing_share: 1\n");
  for (int i = 0; i < 3; ++i) {
    auto reply = HttpGet(kPort, "/metrics");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, kAllSets);
  }
  run("ipset add web 192.0.2.2");
  auto reply = HttpGet(kPort, "/metrics");
  ASSERT_TRUE(reply);
  EXPECT_NE(reply->Body.find("ipset_count{set=\"web\"} 2\n"), std::string::npos) << reply->Body;
  EXPECT_EQ(ListingSeconds(dir + "/v.log").size(), 4u);
}

}  // namespace
}  // namespace vantrel::testing
