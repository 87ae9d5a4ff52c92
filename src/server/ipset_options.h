#pragma once

#include <optional>
#include <string>

namespace vantrel::server {

struct ListingShareOption {
  double Share = 0;
  std::optional<std::string> Warning;  // set when the value was replaced
};

// ipset.max_listing_share: a number in [0.01, 1] is kept; anything else
// (NaN included) is replaced by the default, with one warning line naming
// the key and the value. Pure: the caller logs the warning.
ListingShareOption CheckListingShare(double share);

}  // namespace vantrel::server
