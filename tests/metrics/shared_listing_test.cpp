// One listing at a time, shared by the callers that wait for it.

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/shared_listing.h"

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;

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
    {
      std::vector<std::jthread> threads;
      for (auto& g : got)
        threads.emplace_back([&] {
          start.arrive_and_wait();
          g = shared.Get([&] { return slowListing(runs, fail); });
        });
    }
    // Released together, they all arrive during the first run; a thread
    // the scheduler delays past it starts at most one more.
    EXPECT_GE(runs.load(), 1);
    EXPECT_LE(runs.load(), 2);
    for (const auto& g : got) {
      ASSERT_NE(g, nullptr);
      EXPECT_EQ(g->Sets.has_value(), !fail);
      EXPECT_EQ(g->Duration, fail ? 5ms : 7ms);
    }
  }
}

// A caller that comes after a listing ended never gets its result.
TEST(SharedListingTest, NoResultIsKeptForLaterCallers) {
  SharedListing shared;
  std::atomic<int> runs{0};
  auto quick = [&]() -> Listing { return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(++runs)}}, {}}; };
  EXPECT_EQ(shared.Get(quick)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(shared.Get(quick)->Sets->at(0).Entries, 2u);

  // Also after a run that had waiters.
  std::atomic<int> slowRuns{0};
  std::latch start(4);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i)
      threads.emplace_back([&] {
        start.arrive_and_wait();
        shared.Get([&] { return slowListing(slowRuns); });
      });
  }
  EXPECT_EQ(shared.Get(quick)->Sets->at(0).Entries, 3u);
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
          auto got = shared.Get([]() -> Listing {
            std::this_thread::sleep_for(300ms);
            throw std::runtime_error("boom");
          });
          if (!got->Sets) ++failed;
        } catch (const std::runtime_error&) {
          ++threw;
        }
      });
  }
  EXPECT_GE(threw.load(), 1);
  EXPECT_EQ(threw.load() + failed.load(), 4);
  // And the next caller runs again.
  EXPECT_TRUE(shared.Get([]() -> Listing { return {std::vector<SetInfo>{}, {}}; })->Sets.has_value());
}

// A request that queued for a thread while a listing ran takes that listing;
// one that arrived after it ended gets a fresh one.
TEST(SharedListingTest, ARequestQueuedDuringARunTakesIt) {
  using Clock = SharedListing::Clock;
  SharedListing shared;
  std::atomic<int> runs{0};
  auto quick = [&]() -> Listing { return {std::vector<SetInfo>{{"run", static_cast<std::uint64_t>(++runs)}}, {}}; };
  const Clock::time_point before = Clock::now();
  EXPECT_EQ(shared.Get(quick)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(shared.Get(quick, before)->Sets->at(0).Entries, 1u);
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(shared.Get(quick, Clock::now())->Sets->at(0).Entries, 2u);
  EXPECT_EQ(shared.Get(quick, std::nullopt)->Sets->at(0).Entries, 3u);
}

}  // namespace
}  // namespace vantrel::metrics
