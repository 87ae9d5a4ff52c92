#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "src/metrics/ipset_list.h"
#include "src/metrics/listing_budget.h"

namespace vantrel::metrics {

using ListingClock = std::chrono::steady_clock;

// What one kernel listing yielded, and how long it took, failed or not.
struct Listing {
  std::expected<std::vector<SetInfo>, Error> Sets;
  std::chrono::nanoseconds Duration{0};
  ListingClock::time_point Ended{};  // set by SharedListing when the listing returned
};

// What a listing was made with. A kept listing answers only scrapes that ask
// with the same options: a new filter, count mode or extended-metrics switch
// discards it, however the options reach the collector.
struct ListingKey {
  std::vector<std::string> Names;
  CountMode Mode = CountMode::List;
  bool Extended = false;
  bool operator==(const ListingKey&) const = default;
};

// The share of wall-clock time the daemon may spend in kernel listings.
inline constexpr double kDefaultListingShare = 0.1;
inline constexpr double kMinListingShare = 0.01;

// How long after a listing that took `took` ended the next one may start, so
// that listings hold the kernel at most `share` of the time:
// took × (1/share − 1). Zero at share 1. A share outside
// [kMinListingShare, 1] (NaN included) counts as kDefaultListingShare.
std::chrono::nanoseconds ListingPause(std::chrono::nanoseconds took, double share);

// Whether a scrape whose request came in at `arrived` is answered from the
// listing that ended at `ended` after taking `took`: it came before the pause
// after that listing was over. At share 1 only a request that came in while
// the listing ran (a queued one) is.
bool AnswerFromLast(ListingClock::time_point ended, std::chrono::nanoseconds took, double share,
                    ListingClock::time_point arrived);

// At most one kernel listing at a time, and listings spaced by the share
// rule. A caller that arrives while a listing runs waits for it and shares
// its result. A caller that arrives when none runs gets the last listing if
// it was made with the same key and the caller came within the pause after
// it (AnswerFromLast); otherwise it starts the next listing. A failed
// listing is kept like any other, so a set that keeps failing dumps is not
// listed back to back. Thread-safe.
class SharedListing {
 public:
  using Run = std::function<Listing()>;
  using Clock = ListingClock;
  using Now = std::function<Clock::time_point()>;

  // `now` is the clock listings are timed and requests compared with. With
  // a budget, listings are recorded in it as ipset listings, and the pause
  // after one is reckoned from its time and the other kinds' last ones.
  explicit SharedListing(Now now = [] { return Clock::now(); }, std::shared_ptr<ListingBudget> budget = nullptr);

  // The listing that answers a caller whose request came in at `arrived`
  // (now, when unknown), asking for a listing made with `key`, under the
  // share rule at `share`. `run` lists the kernel on this thread when a new
  // listing is due; its own failure handling (logging) happens once, there.
  std::shared_ptr<const Listing> Get(const Run& run, const ListingKey& key, double share,
                                     std::optional<Clock::time_point> arrived = std::nullopt);

 private:
  Now now;
  std::shared_ptr<ListingBudget> budget;
  std::mutex mu;
  std::condition_variable finishedCv;
  bool running = false;
  ListingKey runningKey;
  std::uint64_t finished = 0;  // listings ended so far
  // The last listing, its key and how long it held the kernel: bounded by
  // the number of sets, never by their entries.
  std::shared_ptr<const Listing> last;
  ListingKey lastKey;
  std::chrono::nanoseconds lastTook{0};
};

}  // namespace vantrel::metrics
