#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>

#include "lib/base/error.h"

namespace vantrel::ratelimit {

inline const Error kErrLimitNotPositive{"limit must be greater than zero"};
inline const Error kErrInvalidLimit{"invalid limit"};
inline const Error kErrRateLimited{"rate limited"};

// Where the limiter reads the time; steady_clock::now unless a test injects one.
using Clock = std::function<std::chrono::steady_clock::time_point()>;

// A token bucket: starts full and gains one token at each whole interval
// after construction (a tick that finds the bucket full is dropped); Get
// takes one without waiting. No thread refills it: each Get first adds the
// ticks that passed since the last one, so an idle limiter costs nothing
// whatever its interval. Get is safe from any number of threads.
class RateLimiter {
  // Only NewRateLimiter, which checks the arguments, may build one.
  struct Key {
    explicit Key() = default;
  };

 public:
  RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size, Clock clock);
  RateLimiter(const RateLimiter&) = delete;
  RateLimiter& operator=(const RateLimiter&) = delete;

  // Takes one token; kErrRateLimited when the bucket is empty. Holds the
  // lock for a few arithmetic operations only.
  [[nodiscard]] std::expected<void, Error> Get();

  // No tick counts after this one; later Get calls still take what is left.
  // Idempotent.
  void Stop();

 private:
  void refill(std::chrono::steady_clock::time_point now);

  const Clock clock;
  const std::chrono::steady_clock::time_point start;
  const std::chrono::nanoseconds limit;
  const std::int64_t capacity;

  std::mutex mu;
  // A counter rather than a queue of tokens: a huge capacity costs nothing.
  std::int64_t tokens;
  std::uint64_t ticksSeen = 0;  // whole intervals since start already added
  bool stopped = false;

  friend std::expected<std::unique_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds,
                                                                           std::int64_t, Clock);
};

// The interval first, the capacity second. unique_ptr: the lock makes the
// limiter immovable.
[[nodiscard]] std::expected<std::unique_ptr<RateLimiter>, Error>
NewRateLimiter(std::chrono::nanoseconds interval, std::int64_t size,
               Clock clock = std::chrono::steady_clock::now);

}  // namespace vantrel::ratelimit
