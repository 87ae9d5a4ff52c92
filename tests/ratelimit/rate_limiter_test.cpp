/*
 * Pins down the token bucket: which limits are accepted, how tokens come back over time, and how
 * takers on several threads share them. Most timing tests hand the limiter a clock that reads a
 * local variable, so time moves only when the test assigns to it and nothing sleeps. The tests
 * that keep the real clock either use an hour-long interval, so no refill can interfere, or look
 * only at the first token. The helper take drains the bucket through Get and turns the result into
 * a count that can be compared with the expected tokens.
 */
#include "src/ratelimit/rate_limiter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

namespace vantrel::ratelimit {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

std::unique_ptr<RateLimiter> mustMake(std::chrono::nanoseconds interval, std::int64_t size,
                                      Clock clock = std::chrono::steady_clock::now) {
  // A failure is recorded without ending the test, and null is returned, so callers assert on the
  // pointer before using it.
  auto made = NewRateLimiter(interval, size, std::move(clock));
  EXPECT_TRUE(made) << made.error().Message;
  return made ? std::move(*made) : nullptr;
}

// Takes up to `tries` tokens (all there are when negative, stopping at a
// thousand so a broken bucket fails fast); how many it got.
int take(RateLimiter& limiter, int tries = -1) {
  if (tries < 0) tries = 1000;
  int n = 0;
  while (n < tries && limiter.Get()) ++n;
  return n;
}

// Linux lists one directory entry per thread of the process here.
std::size_t threadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(RateLimiterTest, Construction) {
  struct Case {
    std::chrono::nanoseconds interval;
    std::int64_t size;
    std::optional<Error> want;  // nullopt: built
  };
  // Both checks are exercised alone and together; when size and interval are both bad, the size
  // error must win.
  const Case cases[] = {
      {1s, 0, kErrLimitNotPositive},
      {1s, -5, kErrLimitNotPositive},
      {0ns, 0, kErrLimitNotPositive},  // the size is checked first
      {-1s, -1, kErrLimitNotPositive},
      {0ns, 3, kErrInvalidLimit},
      {-1ns, 3, kErrInvalidLimit},
      {1ns, 1, std::nullopt},
      {1h, kMax, std::nullopt},  // no bucket of that many slots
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
      // A new limiter starts full, so even a size of 1 grants a token at once.
      EXPECT_TRUE((*got)->Get());
    }
  }
  EXPECT_EQ(kErrLimitNotPositive.Message, "limit must be greater than zero");
  EXPECT_EQ(kErrInvalidLimit.Message, "invalid limit");
  EXPECT_EQ(kErrRateLimited.Message, "rate limited");
}

// The bucket over an injected clock: full at start, one token per whole
// interval counted from construction (not from the last take), ticks that
// find it full dropped, and no overflow however far the clock jumps.
TEST(RateLimiterTest, TokensOverTime) {
  // With 64-bit nanosecond readings, the span from the earliest to the latest time point is 2^64 -
  // 1 ns, too large for a signed difference.
  constexpr auto kMin = TimePoint::min();
  constexpr auto kLast = TimePoint::max();
  const TimePoint zero{};
  struct Step {
    TimePoint at;  // the clock's reading for these takes
    int tries;     // -1: until refused
    int want;      // tokens granted
  };
  struct Case {
    const char* name;
    std::chrono::nanoseconds interval;
    std::int64_t size;
    TimePoint start;
    std::vector<Step> steps;
  };
  // In the second case the bucket is emptied at 0 and gains one token at 1s; at 3.5s the ticks of
  // 2s and 3s give two, and 3.999s adds none. In the third, the take at 2s succeeds only 800ms
  // after the last one, because the tick at 2s counts from construction. With the longest
  // interval, 2^63 - 1 ns, the whole range holds two full intervals and 1 ns over, hence 2.
  const Case cases[] = {
      {"starts full, then refuses", 1s, 3, zero, {{zero, -1, 3}, {zero + 999ms, -1, 0}}},
      {"one token per whole interval", 1s, 3, zero,
       {{zero, -1, 3}, {zero + 1s, -1, 1}, {zero + 3500ms, -1, 2}, {zero + 3999ms, -1, 0}}},
      {"ticks counted from construction, not from the last take", 1s, 3, zero,
       {{zero, -1, 3}, {zero + 600ms, -1, 0}, {zero + 1200ms, -1, 1}, {zero + 2s, -1, 1}}},
      {"a long idle fills the bucket and no more", 1s, 3, zero,
       {{zero, -1, 3}, {zero + 100h, -1, 3}, {zero + 100h + 1s, -1, 1}}},
      {"a tick that finds the bucket full is dropped", 1s, 3, zero,
       {{zero, 1, 1}, {zero + 5s, -1, 3}, {zero + 6s, -1, 1}}},
      {"a clock reading behind construction adds nothing", 1s, 2, zero + 10s,
       {{zero + 10s, -1, 2}, {zero, -1, 0}, {zero + 11s, -1, 1}}},
      {"1ns over the clock's whole range", 1ns, 3, kMin, {{kMin, -1, 3}, {kLast, -1, 3}}},
      {"the longest interval over the clock's whole range", std::chrono::nanoseconds::max(), 3, kMin,
       {{kMin, -1, 3}, {kLast, -1, 2}}},
      {"a huge bucket nearly full takes a huge refill", 1ns, kMax, kMin,
       {{kMin, 5, 5}, {kLast, 5, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint now = c.start;
    // The clock captures the variable by reference, so assigning to it moves the limiter's time;
    // it is declared first and thus outlives the limiter.
    auto limiter = mustMake(c.interval, c.size, [&now] { return now; });
    ASSERT_TRUE(limiter);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now = s.at;
      EXPECT_EQ(take(*limiter, s.tries), s.want) << "step " << i;
    }
  }
}

TEST(RateLimiterTest, RefusingChangesNothingAndSaysSo) {
  TimePoint now{};
  auto limiter = mustMake(1h, 1, [&now] { return now; });
  ASSERT_TRUE(limiter);
  ASSERT_TRUE(limiter->Get());
  for (int i = 0; i < 3; ++i) {
    auto refused = limiter->Get();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kErrRateLimited);
  }
  now += 1h;
  // Exactly one token after one interval: the refusals neither ran up a debt nor postponed the
  // tick.
  EXPECT_EQ(take(*limiter), 1);
}

TEST(RateLimiterTest, StopEndsTheRefill) {
  TimePoint now{};
  auto limiter = mustMake(1s, 3, [&now] { return now; });
  ASSERT_TRUE(limiter);
  ASSERT_EQ(take(*limiter), 3);
  now += 2s;  // two ticks before Stop still count
  limiter->Stop();
  // A second Stop must be harmless and keep the two ticks already earned.
  limiter->Stop();
  now += 10s;
  // Ten further ticks would have filled the bucket to 3, so getting 2 shows they were ignored.
  EXPECT_EQ(take(*limiter), 2);
}

// Nothing runs between takes: making and using limiters starts no thread,
// whatever the interval.
TEST(RateLimiterTest, NoThreadRefillsTheBucket) {
  // Compared with a starting count rather than 1, since the process may already have other
  // threads.
  const std::size_t before = threadCount();
  std::vector<std::unique_ptr<RateLimiter>> limiters;
  for (std::chrono::nanoseconds interval : {1ns, 1000000ns, 3600000000000ns}) {
    limiters.push_back(mustMake(interval, 3));
    ASSERT_TRUE(limiters.back());
    EXPECT_TRUE(limiters.back()->Get());
  }
  EXPECT_EQ(threadCount(), before);
}

TEST(RateLimiterTest, ConcurrentTakersShareTheTokens) {
  // The threads make 8000 attempts on 2000 tokens, so the bucket is certain to run dry.
  constexpr int kTokens = 2000, kThreads = 8, kTries = 1000;
  auto limiter = mustMake(1h, kTokens);
  ASSERT_TRUE(limiter);
  std::atomic<int> taken{0};
  std::atomic<bool> go{false};
  {
    // Leaving this block joins the threads, so the count read afterwards is final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < kTries; ++i) {
          if (limiter->Get()) ++taken;
        }
      });
    }
    // Releases the spinning threads together, so that they compete for tokens instead of running
    // one after another.
    go = true;
  }
  EXPECT_EQ(taken, kTokens);
  EXPECT_FALSE(limiter->Get());
}

// Takers on many threads while the clock moves: the tokens granted never
// exceed the bucket plus the ticks that passed.
TEST(RateLimiterTest, ConcurrentTakersWithAMovingClock) {
  constexpr int kThreads = 4, kTries = 5000;
  std::atomic<std::int64_t> nanos{0};
  auto limiter = mustMake(1us, 10, [&nanos] { return TimePoint(std::chrono::nanoseconds(nanos.load())); });
  ASSERT_TRUE(limiter);
  std::atomic<int> taken{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kTries; ++i) {
          // Another thread may advance the clock before Get reads it, so threads can reach the
          // limiter with readings out of order.
          nanos.fetch_add(100);
          if (limiter->Get()) ++taken;
        }
      });
    }
  }
  // 4 threads times 5000 tries times 100ns is 2,000,000ns, or 2000 ticks of 1us, so at most 2010
  // tokens may be granted.
  const std::int64_t ticks = nanos.load() / 1000;
  EXPECT_LE(taken.load(), 10 + ticks);
  // The 10 initial tokens must all be handed out, as there are 20000 tries.
  EXPECT_GE(taken.load(), 10);
}

}  // namespace
}  // namespace vantrel::ratelimit
