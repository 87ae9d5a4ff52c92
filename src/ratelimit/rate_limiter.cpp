#include "src/ratelimit/rate_limiter.h"

#include <type_traits>
#include <utility>

namespace vantrel::ratelimit {

static_assert(std::is_same_v<std::chrono::steady_clock::duration, std::chrono::nanoseconds>,
              "readings and the interval are compared in nanoseconds");

std::expected<std::unique_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds interval,
                                                                  std::int64_t size, Clock clock) {
  // The size is checked first: with both wrong, this is the error reported.
  if (size <= 0) return std::unexpected(kErrLimitNotPositive);
  if (interval <= std::chrono::nanoseconds::zero()) return std::unexpected(kErrInvalidLimit);
  return std::make_unique<RateLimiter>(RateLimiter::Key(), interval, size, std::move(clock));
}

RateLimiter::RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size, Clock clock)
    : clock(std::move(clock)), start(this->clock()), limit(interval), capacity(size), tokens(size) {}

void RateLimiter::Stop() {
  const auto now = clock();
  std::lock_guard lock(mu);
  refill(now);
  stopped = true;
}

std::expected<void, Error> RateLimiter::Get() {
  // Read before the lock, so the lock covers arithmetic only; a reading that
  // loses the race to a later one adds nothing (ticks never go back).
  const auto now = clock();
  std::lock_guard lock(mu);
  refill(now);
  if (tokens == 0) return std::unexpected(kErrRateLimited);
  --tokens;
  return {};
}

void RateLimiter::refill(std::chrono::steady_clock::time_point now) {
  if (stopped || now <= start) return;
  // Unsigned: the span between any two readings fits, whatever they are.
  const std::uint64_t elapsed = static_cast<std::uint64_t>(now.time_since_epoch().count()) -
                                static_cast<std::uint64_t>(start.time_since_epoch().count());
  const std::uint64_t ticks = elapsed / static_cast<std::uint64_t>(limit.count());
  if (ticks <= ticksSeen) return;
  const std::uint64_t added = ticks - ticksSeen;
  ticksSeen = ticks;
  // Ticks that find the bucket full are dropped.
  const auto room = static_cast<std::uint64_t>(capacity - tokens);
  tokens = added >= room ? capacity : tokens + static_cast<std::int64_t>(added);
}

}  // namespace vantrel::ratelimit
