#include "src/metrics/shared_listing.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace vantrel::metrics {

std::chrono::nanoseconds ListingPause(std::chrono::nanoseconds took, double share) {
  if (!(share >= kMinListingShare && share <= 1)) share = kDefaultListingShare;
  if (share == 1 || took <= std::chrono::nanoseconds::zero()) return std::chrono::nanoseconds::zero();
  const double pause = static_cast<double>(took.count()) * (1 / share - 1);
  // Far beyond any real listing; keeps the conversion defined.
  constexpr double kLongest = static_cast<double>(std::numeric_limits<std::int64_t>::max() / 4);
  return std::chrono::nanoseconds(std::llround(std::min(pause, kLongest)));
}

bool AnswerFromLast(ListingClock::time_point ended, std::chrono::nanoseconds took, double share,
                    ListingClock::time_point arrived) {
  return arrived <= ended + ListingPause(took, share);
}

SharedListing::SharedListing(Now clock, std::shared_ptr<ListingBudget> budget)
    : now(std::move(clock)), budget(std::move(budget)) {}

std::shared_ptr<const Listing> SharedListing::Get(const Run& run, const ListingKey& key, double share,
                                                  std::optional<Clock::time_point> arrived) {
  std::unique_lock lock(mu);
  for (;;) {
    if (running) {
      // The running listing began before this call, yet it is the freshest
      // the kernel can give now; waiting for it costs no extra kernel work.
      // One made with other options is waited out, then looked at again.
      const bool sameKey = runningKey == key;
      const std::uint64_t target = finished + 1;
      finishedCv.wait(lock, [&] { return finished >= target; });
      if (sameKey && last && lastKey == key) return last;
      continue;
    }
    if (last && lastKey == key) {
      // With other kinds of listing, the pause is reckoned from all of
      // their times: one share for every kind together.
      const std::chrono::nanoseconds took = budget ? budget->With(ListingKind::IPSet, lastTook) : lastTook;
      if (AnswerFromLast(last->Ended, took, share, arrived ? *arrived : now())) return last;
    }
    break;
  }
  running = true;
  runningKey = key;
  lock.unlock();

  const Clock::time_point started = now();
  auto finish = [&](Listing listing) {
    listing.Ended = now();
    if (budget) budget->Took(ListingKind::IPSet, listing.Ended - started);
    auto result = std::make_shared<const Listing>(std::move(listing));
    lock.lock();
    last = result;
    lastKey = key;
    lastTook = result->Ended - started;
    running = false;
    ++finished;
    finishedCv.notify_all();
    return result;
  };
  Listing listing;
  try {
    listing = run();
  } catch (...) {
    // Waiters must not hang on a listing that will never end; it counts as
    // a failed one, pause included.
    finish(Listing{std::unexpected(Error{"ipset listing ended by an exception"}), {}, {}});
    throw;
  }
  return finish(std::move(listing));
}

}  // namespace vantrel::metrics
