#include "src/ratelimit/rate_limiter.h"

namespace vantrel::ratelimit {

std::expected<std::unique_ptr<RateLimiter>, Error> NewRateLimiter(std::chrono::nanoseconds interval,
                                                                  std::int64_t size) {
  // The size is checked first: with both wrong, this is the error reported.
  if (size <= 0) return std::unexpected(kErrLimitNotPositive);
  if (interval <= std::chrono::nanoseconds::zero()) return std::unexpected(kErrInvalidLimit);
  return std::make_unique<RateLimiter>(RateLimiter::Key(), interval, size);
}

RateLimiter::RateLimiter(Key, std::chrono::nanoseconds interval, std::int64_t size)
    : tokens(size), capacity(size), limit(interval) {
  ticker = std::jthread([this](std::stop_token stop) { startRefreshTokens(std::move(stop)); });
}

RateLimiter::~RateLimiter() { Stop(); }

void RateLimiter::Stop() {
  ticker.request_stop();
  if (ticker.joinable() && ticker.get_id() != std::this_thread::get_id()) ticker.join();
}

std::expected<void, Error> RateLimiter::Get() {
  std::int64_t have = tokens.load(std::memory_order_relaxed);
  while (have > 0) {
    if (tokens.compare_exchange_weak(have, have - 1, std::memory_order_acq_rel)) return {};
  }
  return std::unexpected(kErrRateLimited);
}

void RateLimiter::addToken() {
  std::int64_t have = tokens.load(std::memory_order_relaxed);
  while (have < capacity) {
    if (tokens.compare_exchange_weak(have, have + 1, std::memory_order_acq_rel)) return;
  }
}

void RateLimiter::startRefreshTokens(std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  const auto never = [] { return false; };
  Clock::time_point next = Clock::now();
  std::unique_lock lock(mu);
  while (!stop.stop_requested()) {
    // An interval too long to add to the clock never ticks.
    if (limit > Clock::time_point::max() - next) {
      wake.wait(lock, stop, never);
      return;
    }
    next += limit;
    // Wakes at the deadline, or at once when Stop asks.
    if (wake.wait_until(lock, stop, next, never) || stop.stop_requested()) return;
    addToken();
    // Ticks missed while this thread was not running are dropped, not made up.
    const Clock::time_point now = Clock::now();
    if (now - next >= limit) next += (now - next) / limit * limit;
  }
}

}  // namespace vantrel::ratelimit
