#include "src/metrics/listing_budget.h"

#include <vector>

#include "src/metrics/shared_listing.h"

namespace vantrel::metrics {

bool OthersHoldBudget(std::span<const KindListing> others, double share, std::chrono::steady_clock::time_point at) {
  for (const KindListing& k : others) {
    if (k.Running) return true;
    if (k.Any && at < k.Ended + ListingPause(k.Took, share)) return true;
  }
  return false;
}

void ListingBudget::Started(ListingKind kind) {
  std::lock_guard lock(mu);
  const auto k = static_cast<std::size_t>(kind);
  kinds[k].Running = ++running[k] > 0;
}

void ListingBudget::Ended(ListingKind kind, std::chrono::steady_clock::time_point ended,
                          std::chrono::nanoseconds took) {
  std::lock_guard lock(mu);
  const auto k = static_cast<std::size_t>(kind);
  if (running[k] > 0) --running[k];
  kinds[k] = KindListing{running[k] > 0, true, ended, took};
}

bool ListingBudget::HeldByOthers(ListingKind kind, double share, std::chrono::steady_clock::time_point at) const {
  std::array<KindListing, kListingKinds - 1> others;
  std::size_t n = 0;
  {
    std::lock_guard lock(mu);
    for (std::size_t i = 0; i < kListingKinds; ++i)
      if (i != static_cast<std::size_t>(kind)) others[n++] = kinds[i];
  }
  return OthersHoldBudget(std::span(others.data(), n), share, at);
}

}  // namespace vantrel::metrics
