#include "src/nftables/element_stats.h"

#include <algorithm>

#include "lib/base/quote.h"

namespace vantrel::nftables {
namespace {

bool weaker(const TopEntry& a, const TopEntry& b) {
  if (a.Packets != b.Packets) return a.Packets < b.Packets;
  return a.Text > b.Text;
}
bool heapOrder(const TopEntry& a, const TopEntry& b) { return weaker(b, a); }

}  // namespace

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
  if (top == 0 || !e.Packets) return;
  // Most elements cannot rank: settle that before writing any text.
  if (heap.size() == static_cast<std::size_t>(top) && *e.Packets < heap.front().Packets) return;
  scratch.clear();
  AppendElementText(set, e, scratch);
  offer(*e.Packets, scratch);
}

void ElementStats::offer(std::uint64_t elementPackets, std::string_view text) {
  if (heap.size() == static_cast<std::size_t>(top)) {
    const TopEntry& weakest = heap.front();
    if (elementPackets < weakest.Packets || (elementPackets == weakest.Packets && text >= weakest.Text)) return;
  }
  // Such a text cannot be a label value; the element after it ranks instead.
  if (!ValidUtf8(text)) {
    ++skippedTexts;
    return;
  }
  if (heap.size() == static_cast<std::size_t>(top)) {
    std::pop_heap(heap.begin(), heap.end(), heapOrder);
    heap.back().Packets = elementPackets;
    heap.back().Text.assign(text);
  } else {
    heap.push_back(TopEntry{std::string(text), elementPackets});
  }
  std::push_heap(heap.begin(), heap.end(), heapOrder);
}

std::vector<TopEntry> ElementStats::Top() const {
  std::vector<TopEntry> out = heap;
  std::sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) { return weaker(b, a); });
  return out;
}

}  // namespace vantrel::nftables
