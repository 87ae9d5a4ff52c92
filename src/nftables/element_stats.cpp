#include "src/nftables/element_stats.h"

namespace vantrel::nftables {

void ElementStats::Add(const Element& e) {
  if (e.Packets) {
    sawCounters = true;
    packets += *e.Packets;
    if (*e.Packets > 0) ++matched;
  }
  if (e.Bytes) bytes += *e.Bytes;
  // An element on the set's default timeout has an expiration and no
  // timeout of its own: it expires all the same.
  if (!e.Expiration) {
    ++permanent;
  } else {
    for (std::size_t i = 0; i < kExpiryBounds.size(); ++i)
      if (*e.Expiration <= std::uint64_t{kExpiryBounds[i]} * 1000) ++expiring[i];
  }
  if (!e.Packets || !top.MayRank(*e.Packets)) return;
  scratch.clear();
  AppendElementText(set, e, scratch);
  top.Offer(*e.Packets, scratch);
}

}  // namespace vantrel::nftables
