/*
 * Adds the other kinds' last listing times to a caller's own, with one mutex guarding the table
 * for writers and readers.
 */
#include "src/metrics/listing_budget.h"

namespace vantrel::metrics {

std::chrono::nanoseconds SharedTook(const KindTimes& times, ListingKind kind, std::chrono::nanoseconds own) {
  std::chrono::nanoseconds sum = own;
  for (std::size_t i = 0; i < kListingKinds; ++i) {
    // The caller's slot is skipped because own stands in for it: times {2s, 3s}, IPSet and own 4s
    // give 7s.
    if (i != static_cast<std::size_t>(kind) && times[i] > std::chrono::nanoseconds::zero()) sum += times[i];
  }
  return sum;
}

void ListingBudget::Took(ListingKind kind, std::chrono::nanoseconds took) {
  std::lock_guard lock(mu);
  times[static_cast<std::size_t>(kind)] = took;
}

std::chrono::nanoseconds ListingBudget::With(ListingKind kind, std::chrono::nanoseconds own) const {
  std::lock_guard lock(mu);
  return SharedTook(times, kind, own);
}

}  // namespace vantrel::metrics
