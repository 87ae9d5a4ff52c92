#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "lib/base/error.h"
#include "src/metrics/ipset_list.h"

namespace vantrel::metrics {

// What one kernel listing yielded, and how long it took, failed or not.
struct Listing {
  std::expected<std::vector<SetInfo>, Error> Sets;
  std::chrono::nanoseconds Duration{0};
};

// At most one kernel listing at a time. A caller that arrives while a listing
// runs waits for it and shares its result; a caller that arrives when none
// runs starts the next one. A result goes only to callers for whom it was
// running or started after they arrived, never to a later caller, so nobody
// is answered from a cache. Thread-safe.
class SharedListing {
 public:
  using Run = std::function<Listing()>;

  using Clock = std::chrono::steady_clock;

  // The result of the listing that was running when the call came, or of
  // the one `run` starts on this thread. The run's own failure handling
  // (logging) happens once, on the thread that runs it. `arrived`, when
  // known, is when the caller's request came in: a request that queued for
  // a thread may take the last listing if it had not yet ended by then.
  std::shared_ptr<const Listing> Get(const Run& run, std::optional<Clock::time_point> arrived = std::nullopt);

 private:
  std::mutex mu;
  std::condition_variable finishedCv;
  bool running = false;
  std::uint64_t finished = 0;  // listings ended so far
  int waiting = 0;
  std::shared_ptr<const Listing> last;  // kept only while someone waits for it
  // The newest listing and when it ended, for callers that arrived before
  // that: requests queued behind busy workers while it ran.
  std::shared_ptr<const Listing> newest;
  Clock::time_point newestEnded;
};

}  // namespace vantrel::metrics
