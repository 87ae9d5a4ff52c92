// The daemon with nftables sets, over HTTP in a private network namespace:
// scrapes follow the sets as they change, beside the ipsets; off, nothing of
// nftables shows; the status page lists both kinds.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// start() writes the same number as a literal into the configuration, so change both together or
// the wait for the port fails.
constexpr std::uint16_t kPort = 9115;

class NftDaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Sets live in the kernel, not in the fixture: an allow set left from an earlier test would
    // make the create below fail.
    ASSERT_EQ(Shell("nft flush ruleset && ipset flush && ipset destroy"), 0);
    // The prefix and the range count as one element each, so the first scrape expects 2, not a
    // number of addresses.
    ASSERT_EQ(Shell("nft add table inet filter && "
                    "nft add set inet filter blocklist '{ type ipv4_addr; flags interval; size 100; }' && "
                    "nft add element inet filter blocklist '{ 10.0.0.0/8, 192.168.1.1-192.168.1.9 }' && "
                    "ipset create allow hash:ip && ipset add allow 1.1.1.1"),
              0);
  }
  // Joined with semicolons so that each cleanup runs even when the one before it fails.
  void TearDown() override { Shell("nft flush ruleset; ipset flush; ipset destroy"); }

  // The extra text lands right after the log section, so it must open with a top-level key or an
  // indented log key. A port that never opens only records a failure; the daemon is still
  // returned.
  std::unique_ptr<Daemon> start(const std::string& extra) {
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n" + extra);
    auto d = std::make_unique<Daemon>(std::vector<std::string>{DaemonBinary(), "--config", dir + "/c.yaml"});
    EXPECT_TRUE(WaitForPort(kPort, 30000)) << d->Stderr();
    return d;
  }
  // The fallback text matches no expected sample, so a lost reply fails the searches and shows up
  // in their message.
  std::string scrape() {
    auto r = HttpGet(kPort, "/metrics");
    return r ? r->Body : "no answer";
  }

  TempDir tmp;
  // Bound from tmp, so it must stay declared after it.
  const std::string& dir = tmp.Path();
};

TEST_F(NftDaemonTest, ScrapesFollowTheSetsBesideTheIPSets) {
  // At share 1 no pause follows a listing, so a scrape right after a change sees it.
  auto d = start(
      "ipset:\n  max_listing_share: 1\nnftables:\n  enabled: true\n  extended_metrics: true\n"
      "web:\n  status_page: true\n");
  const std::string count = "nftables_set_elements{family=\"inet\",set=\"blocklist\",table=\"filter\"} ";
  std::string body = scrape();
  EXPECT_NE(body.find(count + "2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("ipset_count{set=\"allow\"} 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("nftables_set_max_elements{family=\"inet\",set=\"blocklist\",table=\"filter\"} 100\n"),
            std::string::npos);
  EXPECT_NE(body.find("nftables_up 1\n"), std::string::npos);
  // Both kinds list at each scrape: neither holds the other off.
  for (int n = 3; n <= 5; ++n) {
    // n is the element total after this addition: 2 at the start, then 3, 4, 5. The ipset began
    // with one entry, hence n - 1.
    ASSERT_EQ(Shell("nft add element inet filter blocklist '{ 172.16." + std::to_string(n) + ".0/24 }' && "
                    "ipset add allow 1.1.1." + std::to_string(n)),
              0);
    body = scrape();
    EXPECT_NE(body.find(count + std::to_string(n) + "\n"), std::string::npos) << body;
    EXPECT_NE(body.find("ipset_count{set=\"allow\"} " + std::to_string(n - 1) + "\n"), std::string::npos) << body;
  }
  // The status page lists both kinds.
  auto page = HttpRequest(kPort, "GET", "/sets", {{"Accept", "application/json"}});
  ASSERT_TRUE(page);
  EXPECT_EQ(page->Status, 200);
  EXPECT_NE(page->Body.find(R"({"name":"allow","type":"hash:ip","entries":4,)"), std::string::npos) << page->Body;
  // Five elements of a size of 100 give the fill of 0.05.
  EXPECT_NE(page->Body.find(R"("nftables_error":null,"nftables_sets":[{"family":"inet","table":"filter",)"
                            R"("name":"blocklist","type":"ipv4_addr","elements":5,"max_elements":100,"fill":0.05,)"),
            std::string::npos)
      << page->Body;
}

// Off (not named, or false), nothing of nftables shows and no thread lists it.
TEST_F(NftDaemonTest, OffShowsNothing) {
  for (const std::string extra : {"", "nftables:\n  enabled: false\n"}) {
    SCOPED_TRACE(extra);
    auto d = start("ipset:\n  extended_metrics: true\n" + extra);
    const std::string body = scrape();
    // Shows that a real body came back; without it, the absence check below would also pass on a
    // failed scrape.
    EXPECT_NE(body.find("ipset_count{set=\"allow\"} 1\n"), std::string::npos) << body;
    EXPECT_EQ(body.find("nftables"), std::string::npos) << body;
    // The next pass uses the same port, so this daemon has to exit first.
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(10s));
  }
}

}  // namespace
}  // namespace vantrel::testing
