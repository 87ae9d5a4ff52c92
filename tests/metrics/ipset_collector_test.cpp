// The ipset collector's options and request context, over a listing made up
// here: what a swap of the options does to the scrapes around it, and how a
// scrape's request time reaches the shared listing.

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/ipset.h"

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;

// Two sets, "a" with one entry and "b" with two. While held, a listing waits
// until released, so a test can act while a scrape is inside it.
class FakeKernel {
 public:
  struct Call {
    CountMode Mode;
    bool AdmitsA = false;  // asked of the listing's filter once released
  };

  std::expected<std::vector<SetInfo>, Error> List(const ListOptions& options) {
    std::unique_lock lock(mu);
    const std::size_t index = calls.size();
    calls.push_back({options.Mode});
    changed.notify_all();
    changed.wait_for(lock, 10s, [&] { return !held; });  // bounded, so a failed test still ends
    calls[index].AdmitsA = options.Admits("a");
    SetHeader header{.Type = "hash:ip", .MaxElem = 100};
    return std::vector<SetInfo>{{"a", 1, header}, {"b", 2, header}};
  }

  void Hold() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    held = false;
    changed.notify_all();
  }
  // Whether n listings have begun within the time.
  bool WaitForCalls(std::size_t n, std::chrono::milliseconds within = 10s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, within, [&] { return calls.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  std::vector<Call> calls;
};

// Every set, counted from a full listing, and at share 1 so that every
// scrape after a listing ended lists anew.
const IPSetOptions kPlainOptions{.Mode = CountMode::List, .MaxListingShare = 1};

std::shared_ptr<IPSetCount> collectorOver(FakeKernel& kernel) {
  auto labels = std::vector<std::string>{"set"};
  baseMetrics base{labels, prom::NewDesc("ipset_count", "The total number of ipset entries", labels)};
  return std::make_shared<IPSetCount>(base, kPlainOptions,
                                      [&kernel](const ListOptions& options) { return kernel.List(options); });
}

// "family{label values}" per sample; the listing's duration and age as 0.
std::map<std::string, double> scrape(IPSetCount& c, prom::GatherContext context = {}) {
  std::map<std::string, double> got;
  c.Collect(
      [&](prom::Sample s) {
        std::string key = s.D->FqName + "{";
        for (const std::string& v : s.LabelValues) key += v + ",";
        const bool timing =
            s.D->FqName == "ipset_listing_duration_seconds" || s.D->FqName == "ipset_listing_age_seconds";
        got[key + "}"] = timing ? 0 : s.Value;
      },
      context);
  return got;
}

const std::map<std::string, double> kPlain = {{"ipset_count{a,}", 1}, {"ipset_count{b,}", 2}};
const IPSetOptions kOnlyBExtended{
    .Names = {"b"}, .Mode = CountMode::Header, .ExtendedMetrics = true, .MaxListingShare = 1};
const std::map<std::string, double> kOnlyBExtendedSamples = {
    {"ipset_count{b,}", 2},
    {"ipset_max_elements{b,}", 100},
    {"ipset_info{b,hash:ip,}", 1},
    {"ipset_up{}", 1},
    {"ipset_listing_duration_seconds{}", 0},
    {"ipset_listing_age_seconds{}", 0},
};

TEST(IPSetCollectorTest, OptionsAppliedBetweenScrapesRuleTheNext) {
  FakeKernel kernel;
  auto c = collectorOver(kernel);
  EXPECT_EQ(c->Options(), kPlainOptions);
  EXPECT_EQ(scrape(*c), kPlain);

  c->Apply(kOnlyBExtended);
  EXPECT_EQ(c->Options(), kOnlyBExtended);
  EXPECT_EQ(scrape(*c), kOnlyBExtendedSamples);

  // An empty filter admits every set, as "all" does.
  c->Apply({.Names = {}, .Mode = CountMode::List, .MaxListingShare = 1});
  EXPECT_EQ(c->Options().Names, std::vector<std::string>{"all"});
  EXPECT_EQ(scrape(*c), kPlain);

  auto calls = kernel.Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].Mode, CountMode::List);
  EXPECT_EQ(calls[1].Mode, CountMode::Header);
  EXPECT_FALSE(calls[1].AdmitsA);
  EXPECT_TRUE(calls[2].AdmitsA);
}

// A scrape inside its listing when the options change ends as it began; a
// scrape that starts after the change does not share that listing, made
// under the old options, but lists anew.
TEST(IPSetCollectorTest, ASwapDuringAScrapeDoesNotTearIt) {
  FakeKernel kernel;
  auto c = collectorOver(kernel);
  kernel.Hold();
  auto before = std::async(std::launch::async, [&] { return scrape(*c); });
  ASSERT_TRUE(kernel.WaitForCalls(1));
  c->Apply(kOnlyBExtended);
  auto after = std::async(std::launch::async, [&] { return scrape(*c); });
  const bool listedAnew = kernel.WaitForCalls(2);
  kernel.Release();

  EXPECT_TRUE(listedAnew);
  EXPECT_EQ(before.get(), kPlain);
  EXPECT_EQ(after.get(), kOnlyBExtendedSamples);
  auto calls = kernel.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Mode, CountMode::List);
  EXPECT_TRUE(calls[0].AdmitsA) << "the running listing's filter changed under it";
  EXPECT_EQ(calls[1].Mode, CountMode::Header);
  EXPECT_FALSE(calls[1].AdmitsA);
}

// Equal options keep the listing that runs: a scrape that starts meanwhile
// still shares it.
TEST(IPSetCollectorTest, ApplyingEqualOptionsKeepsSharing) {
  FakeKernel kernel;
  auto c = collectorOver(kernel);
  kernel.Hold();
  auto first = std::async(std::launch::async, [&] { return scrape(*c); });
  ASSERT_TRUE(kernel.WaitForCalls(1));
  c->Apply(kPlainOptions);
  auto second = std::async(std::launch::async, [&] { return scrape(*c); });
  const bool listedAnew = kernel.WaitForCalls(2, 300ms);
  kernel.Release();
  EXPECT_FALSE(listedAnew);
  EXPECT_EQ(first.get(), kPlain);
  EXPECT_EQ(second.get(), kPlain);
}

// A scrape whose request was read while a listing ran takes that listing,
// however late it gets to collect, and counts as shared; one read after it
// ended, or with no time at all, lists anew.
TEST(IPSetCollectorTest, TheRequestTimeDecidesWhichListingAScrapeMayTake) {
  FakeKernel kernel;
  auto c = collectorOver(kernel);
  kernel.Hold();
  auto running = std::async(std::launch::async, [&] { return scrape(*c); });
  ASSERT_TRUE(kernel.WaitForCalls(1));
  const auto readDuringIt = std::chrono::steady_clock::now();
  kernel.Release();
  EXPECT_EQ(running.get(), kPlain);

  EXPECT_EQ(scrape(*c, {.Received = readDuringIt}), kPlain);
  EXPECT_EQ(kernel.Calls().size(), 1u);
  EXPECT_EQ(scrape(*c, {.Received = std::chrono::steady_clock::now()}), kPlain);
  EXPECT_EQ(kernel.Calls().size(), 2u);
  EXPECT_EQ(scrape(*c), kPlain);
  EXPECT_EQ(kernel.Calls().size(), 3u);
  // What the daemon's own metrics show: three listings, one scrape shared.
  EXPECT_EQ(c->ListingCounts().ListingsOk, 3u);
  EXPECT_EQ(c->ListingCounts().ListingsFailed, 0u);
  EXPECT_EQ(c->ListingCounts().ScrapesShared, 1u);
}

}  // namespace
}  // namespace vantrel::metrics
