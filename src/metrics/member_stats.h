#pragma once

// Statistics over a set's members, folded in while the reply is read: sums,
// counts and the N entries with the most packets. A set's state is a few
// numbers and at most N entry texts, whatever the number of its members.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::metrics {

// An address as the kernel sends it, in network byte order.
struct MemberAddress {
  bool V6 = false;
  std::array<std::uint8_t, 16> Bytes{};
  bool operator==(const MemberAddress&) const = default;
};

// One member of a listing, decoded from its data container. Texts point
// into the datagram: valid only during the call that hands the member over.
struct MemberEntry {
  std::optional<MemberAddress> Ip;
  std::optional<std::uint8_t> Cidr;
  std::optional<MemberAddress> Ip2;
  std::optional<std::uint8_t> Cidr2;
  std::optional<std::uint16_t> Port;
  std::optional<std::uint8_t> Proto;
  std::optional<std::array<std::uint8_t, 6>> Ether;
  std::string_view Iface;
  bool Physdev = false;  // the interface is a bridge port
  std::optional<std::uint32_t> Mark;
  std::string_view Name;  // list:set: the member set's name
  std::optional<std::uint64_t> Packets;
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint32_t> Timeout;  // seconds left; 0: never expires
  std::string_view Comment;
  std::optional<std::uint64_t> SkbMark;  // mark << 32 | mask
  std::optional<std::uint32_t> SkbPrio;
  std::optional<std::uint16_t> SkbQueue;
  bool Nomatch = false;
  bool operator==(const MemberEntry&) const = default;
};

// The member as the ipset tool prints it, without its options (counters,
// timeout, comment, skbinfo, nomatch): address, net, port, mac, interface,
// mark, or their combination. Appended to out.
void AppendEntryText(const MemberEntry& member, std::string& out);
std::string EntryText(const MemberEntry& member);

// Upper bounds of ipset_entries_expiring, in seconds.
inline constexpr std::array<std::uint32_t, 6> kExpiryBounds = {60, 300, 900, 3600, 21600, 86400};
// The most top entries a set may report.
inline constexpr int kMaxMemberStatsTop = 100;

struct TopEntry {
  std::string Text;
  std::uint64_t Packets = 0;
  bool operator==(const TopEntry&) const = default;
};

// The N texts with the most packets, ties by text ascending, kept while
// entries are offered one by one: at most N texts, whatever the set's size.
// Shared by the ipset and nftables statistics. Not thread-safe.
class TopByPackets {
 public:
  explicit TopByPackets(int n) : n(n < 0 ? 0 : n > kMaxMemberStatsTop ? kMaxMemberStatsTop : n) {}

  bool Wanted() const { return n > 0; }
  // Whether an entry with this many packets can rank: most cannot, and
  // settling that first spares writing their text.
  bool MayRank(std::uint64_t packets) const {
    return n > 0 && (heap.size() < static_cast<std::size_t>(n) || packets >= heap.front().Packets);
  }
  void Offer(std::uint64_t packets, std::string_view text);
  // Entries that would have ranked but whose text is not valid UTF-8.
  std::uint64_t SkippedTexts() const { return skippedTexts; }
  // Most packets first, ties by text ascending.
  std::vector<TopEntry> Sorted() const;

 private:
  int n;
  std::uint64_t skippedTexts = 0;
  // A heap whose front is the weakest of the kept entries.
  std::vector<TopEntry> heap;
};

// One set's statistics. Add is called once per member.
class MemberStats {
 public:
  explicit MemberStats(int top = 0) : top(top) {}

  void Add(const MemberEntry& member);

  std::uint64_t Packets() const { return packets; }
  std::uint64_t Bytes() const { return bytes; }
  // Members whose packet counter is above zero.
  std::uint64_t Matched() const { return matched; }
  // Members whose timeout is at most kExpiryBounds[i] seconds (and above 0).
  const std::array<std::uint64_t, kExpiryBounds.size()>& Expiring() const { return expiring; }
  // Members with a timeout of 0: they never expire.
  std::uint64_t Permanent() const { return permanent; }
  // Members that would have ranked but whose text is not valid UTF-8.
  std::uint64_t SkippedTexts() const { return top.SkippedTexts(); }
  // The members with the most packets, most first, ties by text ascending.
  std::vector<TopEntry> Top() const { return top.Sorted(); }

 private:
  void offer(const MemberEntry& member);

  TopByPackets top;
  std::uint64_t packets = 0;
  std::uint64_t bytes = 0;
  std::uint64_t matched = 0;
  std::array<std::uint64_t, kExpiryBounds.size()> expiring{};
  std::uint64_t permanent = 0;
  std::string scratch;  // one entry's text, reused
};

}  // namespace vantrel::metrics
