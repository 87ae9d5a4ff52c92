#pragma once

// The ipset LIST request and the decoding of its reply, pure: no socket, no
// clock, so tests and the fuzzer feed it bytes. Members are counted while a
// reply is read and never stored, so a listing's memory grows with the
// number of sets, not of their members.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "src/metrics/member_stats.h"
#include "src/netlink/reply.h"
#include "src/netlink/socket.h"

namespace vantrel::metrics {

// What a set's header says. Fields the kernel did not send stay empty:
// a type without a capacity, a set without a timeout, a kernel too old to
// report its element count.
struct SetHeader {
  std::string Type;  // as the kernel names it: "hash:ip", "bitmap:port", …
  std::uint8_t Family = 0;
  std::uint8_t Revision = 0;
  std::optional<std::uint32_t> Elements;    // the kernel's own count
  std::optional<std::uint32_t> MaxElem;     // hash types
  std::optional<std::uint32_t> Size;        // list:set
  std::optional<std::uint32_t> MemSize;     // bytes
  std::optional<std::uint32_t> References;  // rules and sets that refer to it
  bool Timeout = false;                     // created with a timeout
  bool Counters = false;                    // created with packet and byte counters
  // The range of bitmap types, in host byte order.
  std::optional<std::uint32_t> Ip;
  std::optional<std::uint32_t> IpTo;
  std::optional<std::uint8_t> Netmask;
  std::optional<std::uint16_t> Port;
  std::optional<std::uint16_t> PortTo;
  bool operator==(const SetHeader&) const = default;
};

// The most entries a set can hold: maxelem for hash types, size for
// list:set, the range for bitmap types. Empty for a type we cannot tell.
std::optional<std::uint64_t> MaxElements(const SetHeader& header);

// One set of a listing: the number of its entries (the members its
// messages listed, or in header counting the kernel's own count) and, from
// the message that carried it, its header.
struct SetInfo {
  std::string Name;
  std::uint64_t Entries = 0;
  std::optional<SetHeader> Header;  // empty only when the kernel sent none
  // For the sets whose members were asked for, their statistics. Behind a
  // pointer: most sets have none, and a listing of many sets walks through
  // every record.
  std::shared_ptr<const MemberStats> Stats;
};

// Which sets' members are folded into statistics, and how many top entries
// each keeps.
struct MemberOptions {
  std::function<bool(std::string_view)> Wants;  // empty: none
  int Top = 0;
};

// Decodes one member's data container (the payload of a DATA attribute
// inside ADT), 4-byte aligned as within a datagram. Nullopt when an
// attribute's length does not fit, or the bytes are not aligned.
std::optional<MemberEntry> DecodeMember(std::span<const std::uint8_t> payload);

// What a LIST request asks for.
struct ListRequest {
  std::uint32_t Seq = 0;
  bool HeadersOnly = false;  // each set's header, no members
  std::string SetName;       // empty: every set
};

// Large enough for any LIST request: header, protocol, flags, a set name.
inline constexpr std::size_t kMaxListRequestSize = 128;
// The receive sizes of the shared netlink layer.
inline constexpr std::size_t kReceiveBufferSize = netlink::kReceiveBufferSize;
inline constexpr std::size_t kReceiveBatch = netlink::kReceiveBatch;

// The request's bytes. For every set with members this is the 28-byte dump
// request the collector has always sent.
std::vector<std::uint8_t> BuildListRequest(const ListRequest& request);
inline std::vector<std::uint8_t> BuildListRequest(std::uint32_t seq) { return BuildListRequest(ListRequest{seq}); }

// Text for an error number from a kernel reply: the ipset subsystem's own
// codes (4096 and up) get our wording, anything else the system's text.
std::string IPSetErrorText(int err);

// Decodes the reply to one LIST request, datagram by datagram: the framing
// is the netlink layer's, the sets and members this parser's. Every read is
// bounds-checked: a truncated or lying length fails the reply. Not
// thread-safe; one parser per request, never moved (its framer calls back
// into it).
class ReplyParser {
 public:
  using Status = netlink::Status;

  ReplyParser(std::uint32_t seq, std::uint32_t portId, MemberOptions members = {});
  ReplyParser(const ReplyParser&) = delete;
  ReplyParser& operator=(const ReplyParser&) = delete;

  // Handles every message of one datagram; senderPortId is the port id the
  // datagram came from (0 is the kernel). Once Done or Failed, further
  // datagrams are ignored and the same status is returned.
  Status Feed(std::span<const std::uint8_t> datagram, std::uint32_t senderPortId) {
    return framer.Feed(datagram, senderPortId);
  }

  Status State() const { return framer.State(); }
  // True when any message carried NLM_F_DUMP_INTR: the kernel's listing may
  // be incomplete or inconsistent.
  bool Interrupted() const { return framer.Interrupted(); }
  // The reason, once Feed returned Failed. Errno holds the kernel's error
  // number when the kernel answered with one (ENOENT: no set of that name).
  const Error& Failure() const { return framer.Failure(); }
  // The sets in the order the kernel first named them, members of a set
  // spread over several messages summed into one record.
  std::vector<SetInfo> Take();
  // Room for that many sets up front: with many sets, each growth would
  // move every record made so far.
  void Reserve(std::size_t count);

 private:
  std::optional<Error> handleData(const netlink::Message& message);
  // The statistics of a set whose members are asked for; null for others.
  MemberStats* statsFor(std::string_view name);
  // The index in sets of the record this message belongs to: the last one
  // when it has that name, else a new one.
  std::size_t add(std::string_view name, std::uint64_t members, std::optional<SetHeader> header);
  // Folds a name that came back after other sets into its first record.
  void mergeRepeats();

  MemberOptions memberOptions;
  std::vector<SetInfo> sets;
  std::vector<std::size_t> hashes;  // of each record's name
  // The statistics being filled, by set name: every record of a name shares
  // one.
  std::map<std::string, std::shared_ptr<MemberStats>, std::less<>> statsOf;
  netlink::ReplyFramer framer;
};

}  // namespace vantrel::metrics
