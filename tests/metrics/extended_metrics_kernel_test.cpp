// The families beside ipset_count against the real kernel: values from the
// header of each set, a set referenced by an iptables rule of this private
// namespace, the filter, and a failed listing.

#include <chrono>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/ipset.h"
#include "tests/metrics/kernel_fixture.h"

namespace vantrel::metrics {
namespace {

std::shared_ptr<IPSetCount> extendedCollector(CountMode mode, std::vector<std::string> names = {"all"}) {
  return newCollector({.Names = std::move(names), .Mode = mode, .ExtendedMetrics = true});
}

class ExtendedMetricsTest : public IPSetKernelTest {
 protected:
  void TearDown() override {
    testing::Shell("iptables -F INPUT");
    IPSetKernelTest::TearDown();
  }
};

TEST_F(ExtendedMetricsTest, FamiliesFromEachSetsHeader) {
  run("ipset create blocklist hash:ip maxelem 1000 && ipset add blocklist 192.0.2.1 && ipset add blocklist 192.0.2.2");
  run("iptables -A INPUT -m set --match-set blocklist src -j DROP");
  run("ipset create nets hash:net family inet6 && ipset add nets 2001:db8::/32");
  run("ipset create ports bitmap:port range 1000-1999 timeout 7200 && ipset add ports 1000");
  run("ipset create hosts bitmap:ip range 10.0.0.0/16 netmask 24 && ipset add hosts 10.0.1.0");
  run("ipset create both list:set size 4 && ipset add both nets");
  run("ipset create hidden hash:ip maxelem 50");

  for (CountMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = extendedCollector(mode, {"blocklist", "nets", "ports", "hosts", "both"});
    std::map<std::string, std::string> help;
    auto got = collectAll(*c, &help);

    const std::map<std::string, double> want = {
        {"ipset_count{set=blocklist}", 2},
        {"ipset_count{set=nets}", 1},
        {"ipset_count{set=ports}", 1},
        {"ipset_count{set=hosts}", 1},
        {"ipset_count{set=both}", 1},
        {"ipset_max_elements{set=blocklist}", 1000},
        {"ipset_max_elements{set=nets}", 65536},
        {"ipset_max_elements{set=ports}", 1000},
        {"ipset_max_elements{set=hosts}", 256},
        {"ipset_max_elements{set=both}", 4},
        {"ipset_references{set=blocklist}", 1},  // the iptables rule
        {"ipset_references{set=nets}", 1},       // the list:set
        {"ipset_references{set=ports}", 0},
        {"ipset_references{set=hosts}", 0},
        {"ipset_references{set=both}", 0},
        {"ipset_info{set=blocklist,type=hash:ip}", 1},
        {"ipset_info{set=nets,type=hash:net}", 1},
        {"ipset_info{set=ports,type=bitmap:port}", 1},
        {"ipset_info{set=hosts,type=bitmap:ip}", 1},
        {"ipset_info{set=both,type=list:set}", 1},
        {"ipset_up{}", 1},
    };
    for (const auto& [key, value] : want) {
      ASSERT_TRUE(got.contains(key)) << key;
      EXPECT_EQ(got[key], value) << key;
    }
    for (const char* set : {"blocklist", "nets", "ports", "hosts", "both"})
      EXPECT_GT(got[std::string("ipset_memory_bytes{set=") + set + "}"], 0) << set;
    ASSERT_TRUE(got.contains("ipset_listing_duration_seconds{}"));
    EXPECT_GT(got["ipset_listing_duration_seconds{}"], 0);
    EXPECT_LT(got["ipset_listing_duration_seconds{}"], 60);
    // It ran its own listing: about no age at all.
    ASSERT_TRUE(got.contains("ipset_listing_age_seconds{}"));
    EXPECT_GE(got["ipset_listing_age_seconds{}"], 0);
    EXPECT_LT(got["ipset_listing_age_seconds{}"], 0.5);
    // Exactly these: five per-set families for five sets, three for the
    // listing; nothing for the set the filter leaves out.
    EXPECT_EQ(got.size(), 5u * 5 + 3);
    for (const auto& [key, value] : got) EXPECT_EQ(key.find("hidden"), std::string::npos) << key;
    for (const auto& [family, text] : help) EXPECT_FALSE(text.empty()) << family;
  }
}

TEST_F(ExtendedMetricsTest, FailedListingIsDown) {
  run("ipset create web hash:ip");
  auto c = extendedCollector(CountMode::Header);
  std::map<std::string, double> got;
  {
    WithoutNetAdmin drop;
    ASSERT_TRUE(drop.ok);
    got = collectAll(*c);
  }
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got["ipset_up{}"], 0);
  EXPECT_TRUE(got.contains("ipset_listing_duration_seconds{}"));
  EXPECT_TRUE(got.contains("ipset_listing_age_seconds{}"));
  EXPECT_EQ(collectAll(*c)["ipset_up{}"], 1);
}

// With the key off the collector sends what it always sent.
TEST_F(ExtendedMetricsTest, OffByDefault) {
  run("ipset create web hash:ip maxelem 10 && ipset add web 192.0.2.1");
  for (CountMode mode : kModes) {
    auto c = newCollector({.Mode = mode});
    EXPECT_EQ(collectAll(*c), (std::map<std::string, double>{{"ipset_count{set=web}", 1}}));
  }
}

// Scrapes that share a listing describe that one listing: as many distinct
// durations as there were kernel listings.
TEST_F(ExtendedMetricsTest, SharedListingIsDescribedAlike) {
  run("ipset create big hash:ip maxelem 300000");
  fillSet("big", 200000);
  auto c = extendedCollector(CountMode::List);
  LogCapture log(logger::Level::Debug);
  std::vector<std::map<std::string, double>> got(8);
  std::latch start(8);
  {
    std::vector<std::jthread> threads;
    for (auto& g : got)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        g = collectAll(*c);
      });
  }
  std::set<double> durations;
  for (auto& g : got) {
    EXPECT_EQ(g["ipset_count{set=big}"], 200000);
    EXPECT_EQ(g["ipset_up{}"], 1);
    durations.insert(g["ipset_listing_duration_seconds{}"]);
  }
  EXPECT_EQ(durations.size(), log.With("Listed ipsets").size());
}

// A scrape inside the window after a listing is answered from it, and says
// how old it is; a change of options lists afresh.
TEST_F(ExtendedMetricsTest, AKeptListingTellsItsAge) {
  run("ipset create big hash:ip maxelem 300000");
  fillSet("big", 200000);
  // At the floor of the share: a window of 99 listings.
  auto c = NewIPSetCount("ipset_count", "The total number of ipset entries", {"set"},
                         {.Mode = CountMode::List, .ExtendedMetrics = true, .MaxListingShare = 0.01}, nullptr,
                         server::IPSetLog());
  LogCapture log(logger::Level::Debug);
  const auto start = std::chrono::steady_clock::now();  // before the listing ended
  auto first = collectAll(*c);
  const double took = first["ipset_listing_duration_seconds{}"];
  if (took * 99 < 1.5) GTEST_SKIP() << "the listing took " << took << " s: too short a window to test";
  run("ipset add big 192.0.2.1");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  auto second = collectAll(*c);
  if (std::chrono::steady_clock::now() - start >= std::chrono::duration<double>(took * 99)) {
    GTEST_SKIP() << "this machine took longer than the window";
  }
  EXPECT_EQ(log.With("Listed ipsets").size(), 1u);
  EXPECT_EQ(second["ipset_count{set=big}"], 200000);  // the listing from before the add
  EXPECT_EQ(second["ipset_listing_duration_seconds{}"], took);
  EXPECT_GE(second["ipset_listing_age_seconds{}"], 0.5);
  EXPECT_LE(second["ipset_listing_age_seconds{}"], took * 99);

  IPSetOptions options = c->Options();
  options.Mode = CountMode::Auto;
  c->Apply(options);
  auto third = collectAll(*c);
  EXPECT_EQ(log.With("Listed ipsets").size(), 2u);
  EXPECT_EQ(third["ipset_count{set=big}"], 200001);
  EXPECT_LT(third["ipset_listing_age_seconds{}"], 0.5);
}

}  // namespace
}  // namespace vantrel::metrics
