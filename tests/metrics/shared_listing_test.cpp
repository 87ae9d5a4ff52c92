// One listing at a time, shared by the callers that wait for it.

#include <atomic>
#include <chrono>
#include <latch>
#include <limits>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/shared_listing.h"

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;

// Share 1: every caller that comes after a listing ended lists anew.
constexpr double kEveryScrape = 1;
const ListingKey kKey{};

// A listing that takes a while, so the other callers arrive while it runs,
// and says which run it was.
Listing slowListing(std::atomic<int>& runs, bool fail = false) {
  const int n = ++runs;
  std::this_thread::sleep_for(300ms);
  if (fail) return {std::unexpected(Error{"no permission", 1}), 5ms};
  return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(n)}}, 7ms};
}

TEST(SharedListingTest, CallersThatArriveDuringARunShareIt) {
  for (bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing listing" : "listing");
    SharedListing shared;
    std::atomic<int> runs{0};
    std::latch start(16);
    std::vector<std::shared_ptr<const Listing>> got(16);
    const auto arrived = SharedListing::Clock::now();
    {
      std::vector<std::jthread> threads;
      for (auto& g : got)
        threads.emplace_back([&] {
          start.arrive_and_wait();
          g = shared.Get([&] { return slowListing(runs, fail); }, kKey, kEveryScrape, arrived);
        });
    }
    // Requests that all came in before the first run: one run answers them,
    // whether a thread waits for it or the scheduler starts it after.
    EXPECT_EQ(runs.load(), 1);
    for (const auto& g : got) {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->Sets.has_value(), !fail);
      EXPECT_EQ(g->Duration, fail ? 5ms : 7ms);
    }
  }
}

// At share 1, a caller that comes after a listing ended never gets its result.
TEST(SharedListingTest, AtShareOneNoResultIsReusedByLaterCallers) {
  SharedListing shared;
  std::atomic<int> runs{0};
  auto quick = [&]() -> Listing { return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(++runs)}}, {}}; };
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape)->Sets->at(0).Entries, 2u);

  // Also after a run that had waiters.
  std::atomic<int> slowRuns{0};
  std::latch start(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        shared.Get([&] { return slowListing(slowRuns); }, kKey, kEveryScrape);
      });
  }
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape)->Sets->at(0).Entries, 3u);
}

TEST(SharedListingTest, AThrowingRunReleasesItsWaiters) {
  SharedListing shared;
  std::latch start(4);
  std::atomic<int> threw{0};
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        try {
          auto got = shared.Get(
              []() -> Listing {
                std::this_thread::sleep_for(300ms);
                throw std::runtime_error("boom");
              },
              kKey, kEveryScrape);
          if (!got->Sets) ++failed;
        } catch (const std::runtime_error&) {
          ++threw;
        }
      });
  }
  EXPECT_GE(threw.load(), 1);
  EXPECT_EQ(threw.load() + failed.load(), 4);
  // And the next caller runs again.
  EXPECT_TRUE(
      shared.Get([]() -> Listing { return {std::vector<SetInfo>{}, {}}; }, kKey, kEveryScrape)->Sets.has_value());
}

// A request that queued for a thread while a listing ran takes that listing;
// one that arrived after it ended gets a fresh one.
TEST(SharedListingTest, ARequestQueuedDuringARunTakesIt) {
  using Clock = SharedListing::Clock;
  SharedListing shared;
  std::atomic<int> runs{0};
  auto quick = [&]() -> Listing { return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(++runs)}}, {}}; };
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape, before)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape, Clock::now())->Sets->at(0).Entries, 2u);
  EXPECT_EQ(shared.Get(quick, kKey, kEveryScrape, std::nullopt)->Sets->at(0).Entries, 3u);
}

TEST(ListingPauseTest, TookTimesOneOverShareLessOne) {
  EXPECT_EQ(ListingPause(100ms, 0.1), 900ms);
  EXPECT_EQ(ListingPause(100ms, 0.01), 9900ms);
  EXPECT_EQ(ListingPause(100ms, 0.5), 100ms);
  EXPECT_EQ(ListingPause(100ms, 1), 0ns);
  // Outside the range the default applies.
  for (double wrong : {0.0, 0.005, 1.5, -1.0, std::numeric_limits<double>::quiet_NaN()})
    EXPECT_EQ(ListingPause(100ms, wrong), 900ms) << wrong;
}

// The share rule on a clock the test moves: each listing takes `took`; the
// second scrape's request comes in `after` the first listing ended and is
// handled `queued` later.
TEST(SharedListingTest, ShareRule) {
  struct Case {
    const char* name;
    double share;
    bool firstFails;
    std::chrono::nanoseconds after;
    bool listsAgain;
    std::chrono::nanoseconds queued = 0ns;
  };
  const Case cases[] = {
      {"inside the window", 0.1, false, 500ms, false},
      {"at the window's end", 0.1, false, 900ms, false},
      {"after the window", 0.1, false, 900ms + 1ns, true},
      {"share 1: a request after the end", 1, false, 1ns, true},
      {"share 1: a request queued while it ran", 1, false, -50ms, false},
      {"the floor, inside", 0.01, false, 9900ms, false},
      {"the floor, after", 0.01, false, 9900ms + 1ns, true},
      {"a failure, inside its window", 0.1, true, 500ms, false},
      {"a failure, after its window", 0.1, true, 1s, true},
      {"arrival counts, not when a worker took it", 0.1, false, 500ms, false, 2s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedListing::Clock::time_point clock{};
    clock += 1h;
    SharedListing shared([&clock] { return clock; });
    int runs = 0;
    auto run = [&]() -> Listing {
      ++runs;
      clock += 100ms;
      if (c.firstFails && runs == 1) return {std::unexpected(Error{"busy"}), 100ms};
      return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(runs)}}, 100ms};
    };
    const auto first = shared.Get(run, kKey, c.share, clock);
    ASSERT_EQ(runs, 1);
    EXPECT_EQ(first->Ended, clock);
    EXPECT_EQ(first->Sets.has_value(), !c.firstFails);

    const auto arrived = first->Ended + c.after;
    clock = std::max(clock, arrived + c.queued);
    const auto second = shared.Get(run, kKey, c.share, arrived);
    EXPECT_EQ(runs, c.listsAgain ? 2 : 1);
    if (c.listsAgain) {
      EXPECT_NE(second, first);
      EXPECT_EQ(second->Ended, clock);
    } else {
      EXPECT_EQ(second, first);  // the same listing, failure included
    }
  }
}

// Without a known arrival, the time of the call counts.
TEST(SharedListingTest, WithoutArrivalTheCallTimeCounts) {
  SharedListing::Clock::time_point clock{};
  SharedListing shared([&clock] { return clock; });
  int runs = 0;
  auto run = [&]() -> Listing {
    ++runs;
    clock += 100ms;
    return {std::vector<SetInfo>{}, 100ms};
  };
  shared.Get(run, kKey, 0.1);
  clock += 900ms;
  shared.Get(run, kKey, 0.1);
  EXPECT_EQ(runs, 1);
  clock += 1ns;
  shared.Get(run, kKey, 0.1);
  EXPECT_EQ(runs, 2);
}

// Another filter, count mode or extended switch discards the kept listing.
TEST(SharedListingTest, OtherOptionsDiscardTheKeptListing) {
  SharedListing::Clock::time_point clock{};
  SharedListing shared([&clock] { return clock; });
  int runs = 0;
  auto run = [&]() -> Listing {
    ++runs;
    clock += 100ms;
    return {std::vector<SetInfo>{}, 100ms};
  };
  const ListingKey base{{"all"}, CountMode::Auto, false};
  ListingKey names = base, mode = base, extended = base;
  names.Names = {"web"};
  mode.Mode = CountMode::List;
  extended.Extended = true;
  shared.Get(run, base, 0.1);
  int want = 1;
  const ListingKey* others[] = {&names, &mode, &extended, &base};
  for (const ListingKey* other : others) {
    shared.Get(run, *other, 0.1);
    EXPECT_EQ(runs, ++want);
    shared.Get(run, *other, 0.1);  // and the new one is kept in its turn
    EXPECT_EQ(runs, want);
  }
}

// A caller with other options does not take a running listing's result: it
// waits it out and lists again.
TEST(SharedListingTest, ARunningListingWithOtherOptionsIsWaitedOut) {
  SharedListing shared;
  std::latch started(1);
  std::atomic<int> runs{0};
  const ListingKey a{{"a"}, CountMode::List, false};
  const ListingKey b{{"b"}, CountMode::List, false};
  auto named = [&](const char* name, bool slow) {
    return [&, name, slow]() -> Listing {
      ++runs;
      if (slow) {
        started.count_down();
        std::this_thread::sleep_for(300ms);
      }
      return {std::vector<SetInfo>{{name, 0}}, {}};
    };
  };
  std::shared_ptr<const Listing> forA, forB;
  {
    std::jthread first([&] { forA = shared.Get(named("a", true), a, 0.1); });
    started.wait();
    forB = shared.Get(named("b", false), b, 0.1);
  }
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(forA->Sets->at(0).Name, "a");
  EXPECT_EQ(forB->Sets->at(0).Name, "b");
}

}  // namespace
}  // namespace vantrel::metrics
