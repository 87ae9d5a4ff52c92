/*
 * Turns one set's folded statistics into gauge samples labelled with its name, the header deciding
 * which groups are emitted.
 */
#include "src/metrics/member_metrics.h"

#include <string>

#include "src/metrics/metrics.h"

namespace vantrel::metrics {

void CollectMemberStats(const prom::SampleSink& sink, const MemberDescs& d, const std::string& set,
                        const SetHeader& header, const MemberStats& stats) {
  // The header decides, not the totals, so a set with counters but no traffic still reports its
  // zeros.
  if (header.Counters) {
    CollectGauge(sink, d.matched, {set}, static_cast<double>(stats.Matched()));
    CollectGauge(sink, d.packets, {set}, static_cast<double>(stats.Packets()));
    CollectGauge(sink, d.bytes, {set}, static_cast<double>(stats.Bytes()));
    for (const TopEntry& e : stats.Top()) CollectGauge(sink, d.top, {set, e.Text}, static_cast<double>(e.Packets));
  }
  if (header.Timeout) {
    // Buckets are cumulative: MemberStats::Add counts a member under every bound its timeout does
    // not exceed, so summing them counts members twice.
    for (std::size_t i = 0; i < kExpiryBounds.size(); ++i) {
      CollectGauge(sink, d.expiring, {set, std::to_string(kExpiryBounds[i])},
                   static_cast<double>(stats.Expiring()[i]));
    }
    CollectGauge(sink, d.permanent, {set}, static_cast<double>(stats.Permanent()));
  }
}

}  // namespace vantrel::metrics
