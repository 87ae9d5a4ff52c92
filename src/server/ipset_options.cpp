/*
 * Keeps a listing share within its bounds or replaces it with the default and a warning.
 */
#include "src/server/ipset_options.h"

#include <fmt/format.h>

#include "src/metrics/shared_listing.h"

namespace vantrel::server {

ListingShareOption CheckListingShare(double share) {
  // NaN fails both comparisons and so takes the default.
  if (share >= metrics::kMinListingShare && share <= 1) return {share, std::nullopt};
  return {metrics::kDefaultListingShare,
          fmt::format("Invalid ipset.max_listing_share {}: must be between {} and 1; using {}", share,
                      metrics::kMinListingShare, metrics::kDefaultListingShare)};
}

}  // namespace vantrel::server
