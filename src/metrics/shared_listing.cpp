#include "src/metrics/shared_listing.h"

#include <utility>

namespace vantrel::metrics {

std::shared_ptr<const Listing> SharedListing::Get(const Run& run, std::optional<Clock::time_point> arrived) {
  std::unique_lock lock(mu);
  if (arrived && newest && newestEnded >= *arrived) return newest;
  if (running) {
    // The running listing began before this call, yet it is the freshest
    // the kernel can give now; waiting for it costs no extra kernel work.
    const std::uint64_t target = finished + 1;
    ++waiting;
    finishedCv.wait(lock, [&] { return finished >= target; });
    auto result = last;
    if (--waiting == 0) last.reset();
    return result;
  }
  running = true;
  lock.unlock();

  std::shared_ptr<const Listing> result;
  try {
    result = std::make_shared<const Listing>(run());
  } catch (...) {
    // Waiters must not hang on a listing that will never end.
    lock.lock();
    if (waiting > 0) {
      last = std::make_shared<const Listing>(
          Listing{std::unexpected(Error{"ipset listing ended by an exception"}), {}});
    }
    running = false;
    ++finished;
    finishedCv.notify_all();
    throw;
  }
  lock.lock();
  if (waiting > 0) last = result;
  newest = result;
  newestEnded = Clock::now();
  running = false;
  ++finished;
  finishedCv.notify_all();
  return result;
}

}  // namespace vantrel::metrics
