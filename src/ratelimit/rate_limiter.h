#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/base/error.h"

namespace vantrel::ratelimit {

inline const Error kErrLimitNotPositive{"limit must be greater than zero"};
inline const Error kErrInvalidLimit{"invalid limit"};
inline const Error kErrRateLimited{"rate limited"};

// A token bucket: starts full, a refill thread adds one token per interval
// (a tick that finds the bucket full is dropped, missed ticks are not made
// up), Get takes one without waiting. Get is safe from any number of threads.
class RateLimiter {
  // Only NewRateLimiter, which checks the arguments, may build one.
  struct Key {
    explicit Key() = default;
  };

 public:
  RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size);
  ~RateLimiter();
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; kErrRateLimited when the bucket is empty.
  [[nodiscard]] std::expected<void, Error> Get();

  // Ends the refill thread and waits for it. Idempotent; later Get calls
  // still take what is left.
  void Stop();

 private:
  void startRefreshTokens(std::stop_token stop);
  void addToken();

  // A counter rather than a queue of tokens: a huge capacity costs nothing.
  std::atomic<std::int64_t> tokens;
  const std::int64_t capacity;
  const std::chrono::nanoseconds limit;

  std::mutex mu;  // only for the refill thread's timed wait
  std::condition_variable_any wake;
  std::jthread ticker;  // last: started after, and stopped before, the rest

  friend std::expected<std::unique_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds,
                                                                           std::int64_t);
};

// The interval first, the capacity second. unique_ptr: the refill thread
// points at the limiter, so it must not move.
[[nodiscard]] std::expected<std::unique_ptr<RateLimiter>, Error>
NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size);

}  // namespace vantrel::ratelimit
