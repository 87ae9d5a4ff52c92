#include "src/ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel::ratelimit {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::unique_ptr<RateLimiter> mustMake(std::chrono::nanoseconds interval, std::int64_t size) {
  auto made = NewRateLimiter(interval, size);
  EXPECT_TRUE(made) << made.error().Message;
  return made ? std::move(*made) : nullptr;
}

// Takes tokens until refused; how many it got.
int drain(RateLimiter& limiter) {
  int n = 0;
  while (limiter.Get()) ++n;
  return n;
}

TEST(RateLimiterTest, Construction) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::optional<Error> want;  // nullopt: built
  };
  const Case cases[] = {
      {1s, 0, kErrLimitNotPositive},
      {1s, -5, kErrLimitNotPositive},
      {0ns, 0, kErrLimitNotPositive},  // the size is checked first
      {-1s, -1, kErrLimitNotPositive},
      {0ns, 3, kErrInvalidLimit},
      {-1ns, 3, kErrInvalidLimit},
      {1ns, 1, std::nullopt},
      // Extremes: no bucket of that many slots, no clock overflow, and the
      // destructor still ends the refill thread at once.
      {1h, kMax, std::nullopt},
      {std::chrono::nanoseconds::max(), 1, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.interval.count() << "ns size " << c.size);
    auto got = NewRateLimiter(c.interval, c.size);
    if (c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), *c.want);
    } else {
      ASSERT_TRUE(got);
      EXPECT_TRUE((*got)->Get());
    }
  }
  EXPECT_EQ(kErrLimitNotPositive.Message, "limit must be greater than zero");
  EXPECT_EQ(kErrInvalidLimit.Message, "invalid limit");
  EXPECT_EQ(kErrRateLimited.Message, "rate limited");
}

TEST(RateLimiterTest, BurstOfSizeThenRefused) {
  auto limiter = mustMake(1h, 3);
  ASSERT_TRUE(limiter);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(limiter->Get()) << i;
  auto refused = limiter->Get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kErrRateLimited);
  EXPECT_FALSE(limiter->Get());  // refusing takes nothing and changes nothing
}

// One token per interval: never more than the time passed allows, and the
// first comes back without anyone asking.
TEST(RateLimiterTest, RefillsOneTokenPerInterval) {
  constexpr auto interval = 50ms;
  const auto start = Clock::now();  // before the limiter, so no tick precedes it
  auto limiter = mustMake(interval, 3);
  ASSERT_TRUE(limiter);
  int taken = drain(*limiter);
  ASSERT_GE(taken, 3);

  // Wait (generously) for the first refill.
  const auto deadline = Clock::now() + 10s;
  while (!limiter->Get()) {
    ASSERT_LT(Clock::now(), deadline) << "no token came back";
    std::this_thread::sleep_for(1ms);
  }
  ++taken;
  for (int i = 0; i < 200; ++i) {
    taken += drain(*limiter);
    std::this_thread::sleep_for(1ms);
  }
  const auto ticks = (Clock::now() - start) / interval;
  EXPECT_LE(taken, 3 + ticks);
}

TEST(RateLimiterTest, FullBucketStaysFull) {
  constexpr auto interval = 5ms;
  auto limiter = mustMake(interval, 3);
  ASSERT_TRUE(limiter);
  std::this_thread::sleep_for(40 * interval);  // many ticks with nowhere to go
  const auto start = Clock::now();
  const int taken = drain(*limiter);
  // Ticks during the drain itself may add to it.
  EXPECT_GE(taken, 3);
  EXPECT_LE(taken, 3 + 1 + (Clock::now() - start) / interval);
}

TEST(RateLimiterTest, ConcurrentTakersShareTheTokens) {
  constexpr int kTokens = 2000, kThreads = 8, kTries = 1000;
  auto limiter = mustMake(1h, kTokens);
  ASSERT_TRUE(limiter);
  std::atomic<int> taken{0};
  std::atomic<bool> go{false};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kTries; ++i) {
          if (limiter->Get()) ++taken;
        }
      });
    }
    go = true;
  }
  EXPECT_EQ(taken, kTokens);
  EXPECT_FALSE(limiter->Get());
}

TEST(RateLimiterTest, StopEndsTheRefill) {
  constexpr auto interval = 2ms;
  auto limiter = mustMake(interval, 2);
  ASSERT_TRUE(limiter);
  ASSERT_TRUE(limiter->Get());
  limiter->Stop();
  limiter->Stop();
  const int left = drain(*limiter);  // what was left is still there
  EXPECT_GE(left, 1);
  EXPECT_LE(left, 2);
  std::this_thread::sleep_for(50 * interval);
  EXPECT_FALSE(limiter->Get());
}

}  // namespace
}  // namespace vantrel::ratelimit
