#pragma once

// The families that describe a set's members, from the statistics its
// listing folded in.

#include <memory>
#include <string>

#include "lib/prom/collector.h"
#include "src/metrics/ipset_reply.h"
#include "src/metrics/member_stats.h"

namespace vantrel::metrics {

struct MemberDescs {
  std::shared_ptr<const prom::Desc> matched =
      prom::NewDesc("ipset_entries_matched", "Entries of the set whose packet counter is above zero", {"set"});
  std::shared_ptr<const prom::Desc> packets = prom::NewDesc(
      "ipset_packets", "The sum of the packet counters of the set's current entries; falls when entries leave",
      {"set"});
  std::shared_ptr<const prom::Desc> bytes = prom::NewDesc(
      "ipset_bytes", "The sum of the byte counters of the set's current entries; falls when entries leave", {"set"});
  std::shared_ptr<const prom::Desc> expiring = prom::NewDesc(
      "ipset_entries_expiring", "Entries of the set whose remaining timeout is at most `within` seconds",
      {"set", "within"});
  std::shared_ptr<const prom::Desc> permanent = prom::NewDesc(
      "ipset_entries_permanent", "Entries of the set added with timeout 0, which never expire", {"set"});
  std::shared_ptr<const prom::Desc> top = prom::NewDesc(
      "ipset_top_entry_packets", "The packet counter of one of the set's entries with the most packets",
      {"set", "entry"});
};

// The counter families for a set created with counters, the expiry ones for
// a set created with a timeout, as its header says.
void CollectMemberStats(const prom::SampleSink& sink, const MemberDescs& descs, const std::string& set,
                        const SetHeader& header, const MemberStats& stats);

}  // namespace vantrel::metrics
