// The nftables collector with a lister of its own: the time bound, the
// share, auto, the options swap and the observer, no kernel needed.

#include <linux/netfilter.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/listing_budget.h"
#include "src/nftables/collector.h"

namespace vantrel::nftables {
namespace {

using namespace std::chrono_literals;

SetRecord record(std::string table, std::string name, std::uint8_t family = NFPROTO_INET) {
  SetRecord r;
  r.Family = family;
  r.Table = std::move(table);
  r.Name = std::move(name);
  r.KeyType = 7;
  return r;
}

// A lister whose listings end when the test says so.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> calls{0};
  std::uint64_t count = 1;
  std::chrono::milliseconds takes{0};  // each listing's time, for share tests
  ListOptions seen;

  Lister lister() {
    return [this](const ListOptions& o) -> std::expected<SetList, Error> {
      ++calls;
      std::this_thread::sleep_for(takes);
      std::unique_lock lock(mu);
      seen = o;
      cv.wait(lock, [&] { return open; });
      SetList l;
      for (SetRecord r : {record("t", "a"), record("t", "b", NFPROTO_IPV4)}) {
        if (o.Admits && !o.Admits(r)) continue;
        l.Sets.push_back({r, count, nullptr});
      }
      return l;
    };
  }
  void set(bool isOpen, std::uint64_t n = 1) {
    std::lock_guard lock(mu);
    open = isOpen;
    count = n;
    cv.notify_all();
  }
};

std::map<std::string, double> collect(NftablesCount& c) {
  std::map<std::string, double> got;
  c.Collect([&](prom::Sample s) {
    std::string key = s.D->FqName + "{";
    for (std::size_t i = 0; i < s.LabelValues.size(); ++i) key += (i ? "," : "") + s.LabelValues[i];
    got[key + "}"] = s.Value;
  }, {});
  return got;
}

ModuleProbe present() { return ModuleProbe{true, std::nullopt, std::nullopt}; }

NftablesOptions on(double share = 1) {
  NftablesOptions o;
  o.Mode = Enabled::On;
  o.MaxListingShare = share;
  return o;
}

TEST(NftCollectorTest, OffListsNothing) {
  Gate gate;
  NftablesCount c(NftablesOptions{}, {}, nullptr, gate.lister(), present);
  EXPECT_TRUE(collect(c).empty());
  EXPECT_EQ(c.Admitted(std::nullopt), nullptr);
  EXPECT_EQ(gate.calls, 0);
}

TEST(NftCollectorTest, AutoWithoutTheModuleListsNothing) {
  Gate gate;
  NftablesOptions o = on();
  o.Mode = Enabled::Auto;
  o.ExtendedMetrics = true;
  NftablesCount c(o, {}, nullptr, gate.lister(), [] { return ModuleProbe{false, std::string(), std::nullopt}; });
  EXPECT_TRUE(collect(c).empty());
  EXPECT_EQ(gate.calls, 0);
  NftablesCount loaded(o, {}, nullptr, gate.lister(), present);
  EXPECT_EQ(collect(loaded).at("nftables_set_elements{inet,t,a}"), 1);
}

// A scrape waits at most the bound for a running listing, then gets the
// last completed one; the running listing is kept for the next scrape.
TEST(NftCollectorTest, SlowListingAnswersFromTheLast) {
  Gate gate;
  NftablesOptions o = on();
  o.ExtendedMetrics = true;
  NftablesCount c(o, {}, nullptr, gate.lister(), present, 100ms);
  auto first = collect(c);
  EXPECT_EQ(first.at("nftables_set_elements{inet,t,a}"), 1);

  gate.set(false, 7);
  auto during = collect(c);  // waits 100 ms, then the last listing
  EXPECT_EQ(during.at("nftables_set_elements{inet,t,a}"), 1);
  EXPECT_EQ(gate.calls, 2);
  auto again = collect(c);  // shares the running one, still not done
  EXPECT_EQ(again.at("nftables_set_elements{inet,t,a}"), 1);
  EXPECT_EQ(gate.calls, 2);

  gate.set(true, 7);
  for (int i = 0; i < 200 && c.ListingCounts().ListingsOk < 2; ++i) std::this_thread::sleep_for(10ms);
  // The listing that ran past the scrapes answers the next one, which then
  // starts its own (share 1).
  auto after = collect(c);
  EXPECT_EQ(after.at("nftables_set_elements{inet,t,a}"), 7);
}

TEST(NftCollectorTest, NoListingYetAnswersNothing) {
  Gate gate;
  gate.set(false);
  NftablesOptions o = on();
  o.ExtendedMetrics = true;
  NftablesCount c(o, {}, nullptr, gate.lister(), present, 50ms);
  EXPECT_TRUE(collect(c).empty());
  gate.set(true);
}

// Listings of 20 ms: at share 0.01 a pause of about 2 s, at 0.5 of 20 ms.
TEST(NftCollectorTest, ShareAndBudget) {
  Gate gate;
  gate.takes = 20ms;
  auto budget = std::make_shared<metrics::ListingBudget>();
  NftablesCount c(on(0.01), {}, budget, gate.lister(), present);
  collect(c);
  collect(c);  // within the pause after the first
  EXPECT_EQ(gate.calls, 1);

  // A long listing of another kind makes the pause long too: one share for
  // both; without it, the kind's own pause.
  Gate other;
  other.takes = 20ms;
  auto shared = std::make_shared<metrics::ListingBudget>();
  NftablesCount d(on(0.5), {}, shared, other.lister(), present);
  collect(d);
  shared->Took(metrics::ListingKind::IPSet, 1h);
  std::this_thread::sleep_for(100ms);  // past its own pause
  collect(d);
  EXPECT_EQ(other.calls, 1);
  shared->Took(metrics::ListingKind::IPSet, 0ns);
  collect(d);
  EXPECT_EQ(other.calls, 2);
}

TEST(NftCollectorTest, FilterApplyAndObserver) {
  Gate gate;
  std::vector<std::string> said;
  Observer obs;
  obs.ListingDone = [&](std::chrono::nanoseconds, std::size_t n) { said.push_back("done " + std::to_string(n)); };
  obs.ListingFailed = [&](const Error& e) { said.push_back("failed " + e.Message); };
  NftablesCount c(on(), obs, nullptr, gate.lister(), present);
  EXPECT_EQ(collect(c).size(), 2u);

  NftablesOptions o = on();
  o.Names = {{"ip", "t", "b"}};
  c.Apply(o);
  EXPECT_EQ(collect(c), (std::map<std::string, double>{{"nftables_set_elements{ip,t,b}", 1}}));
  c.Apply(on());
  EXPECT_EQ(collect(c).size(), 2u);
  EXPECT_EQ(said, (std::vector<std::string>{"done 2", "done 1", "done 2"}));

  NftablesCount failing(on(), obs, nullptr, [](const ListOptions&) -> std::expected<SetList, Error> {
    return std::unexpected(Error{"boom"});
  }, present);
  EXPECT_TRUE(collect(failing).empty());
  EXPECT_EQ(said.back(), "failed boom");
}

// The ipset side of the shared budget: a kind with no listing yet always
// lists; after that, a long nftables listing makes its pause long, and an
// ipset listing's own time is recorded for the nftables one. Within one
// scrape both kinds list: neither holds the other off.
TEST(NftCollectorTest, IPSetListingsShareTheBudget) {
  auto budget = std::make_shared<metrics::ListingBudget>();
  metrics::SharedListing shared([] { return std::chrono::steady_clock::now(); }, budget);
  int runs = 0;
  auto run = [&] {
    ++runs;
    std::this_thread::sleep_for(5ms);
    return metrics::Listing{std::vector<metrics::SetInfo>{}, {}, {}};
  };
  budget->Took(metrics::ListingKind::Nftables, 1h);
  shared.Get(run, {}, 0.5);
  EXPECT_EQ(runs, 1);
  shared.Get(run, {}, 0.5);
  EXPECT_EQ(runs, 1);
  budget->Took(metrics::ListingKind::Nftables, 1ns);
  std::this_thread::sleep_for(10ms);  // past the pause of one 5 ms listing at 0.5
  shared.Get(run, {}, 0.5);
  EXPECT_EQ(runs, 2);
  EXPECT_GE(budget->With(metrics::ListingKind::Nftables, 0ns), 5ms);
}

}  // namespace
}  // namespace vantrel::nftables
