#pragma once

// Statistics over a set's elements, folded in while the element dump is
// read: counter sums, expiry counts and the N elements with the most
// packets. A few numbers and at most N texts per set, whatever its size;
// the same rules and buckets as the ipset member statistics.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "src/metrics/member_stats.h"
#include "src/nftables/reply.h"

namespace vantrel::nftables {

using metrics::kExpiryBounds;
using metrics::kMaxMemberStatsTop;
using metrics::TopByPackets;
using metrics::TopEntry;

// One set's statistics; Add once per counted element. Not thread-safe.
class ElementStats : public ElementSink {
 public:
  ElementStats(SetRecord set, int top) : set(std::move(set)), top(top) {}

  void Add(const Element& element) override;

  std::uint64_t Packets() const { return packets; }
  std::uint64_t Bytes() const { return bytes; }
  // Elements whose packet counter is above zero.
  std::uint64_t Matched() const { return matched; }
  // Elements that expire within kExpiryBounds[i] seconds.
  const std::array<std::uint64_t, kExpiryBounds.size()>& Expiring() const { return expiring; }
  // Elements with no expiration.
  std::uint64_t Permanent() const { return permanent; }
  // Whether any element carried a counter.
  bool SawCounters() const { return sawCounters; }
  // Elements that would have ranked but whose text is not valid UTF-8.
  std::uint64_t SkippedTexts() const { return top.SkippedTexts(); }
  // The elements with the most packets, most first, ties by text ascending.
  std::vector<TopEntry> Top() const { return top.Sorted(); }

 private:
  SetRecord set;  // the key's layout, for texts
  TopByPackets top;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t matched = 0;
  std::array<std::uint64_t, kExpiryBounds.size()> expiring{};
  std::uint64_t permanent = 0;
  bool sawCounters = false;
  std::string scratch;
};

}  // namespace vantrel::nftables
