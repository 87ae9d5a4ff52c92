#pragma once

// The nf_tables requests the listing sends and the decoding of their
// replies, pure: no socket, no clock, so tests and the fuzzer feed it bytes.
// Elements are counted while a reply is read and never stored: a listing's
// memory grows with the number of sets, not of their elements.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "src/netlink/reply.h"

namespace vantrel::nftables {

// nft's family names: ip, ip6, inet, arp, bridge, netdev; empty for others.
std::string_view FamilyName(std::uint8_t family);
// The family of a name FamilyName gives.
std::optional<std::uint8_t> ParseFamily(std::string_view name);

// One named set or map as the set dump describes it.
struct SetRecord {
  std::uint8_t Family = 0;
  std::string Table;
  std::string Name;
  std::uint32_t Flags = 0;  // NFT_SET_*
  std::uint32_t KeyType = 0;
  std::uint32_t KeyLen = 0;
  std::optional<std::uint32_t> DataType;  // maps only
  std::optional<std::uint32_t> Size;      // the declared size
  std::optional<std::uint64_t> Timeout;   // the default timeout, ms
  // Field lengths of a concatenated key, in bytes, when the kernel sent them.
  std::vector<std::uint32_t> FieldLens;
  // The key's `typeof` expression as nft wrote it, when its user data has
  // one this parser can render.
  std::string Typeof;
  // The set carries a counter for each element (a set-wide counter
  // expression).
  bool Counters = false;
  bool operator==(const SetRecord&) const = default;
};

// The key type as nft names it: ipv4_addr, ipv6_addr, ether_addr,
// inet_proto, inet_service, mark, ifname; the typeof expression where the
// set has one; "concat" above 63; otherwise the number.
std::string KeyTypeName(const SetRecord& set);
// The flags nft shows: constant, interval, timeout, dynamic, joined by ",".
std::string FlagsText(std::uint32_t flags);
// The typeof expression in a set's user data, rendered as nft writes it;
// empty when there is none or it is not one this parser knows.
std::string TypeofFromUserData(std::span<const std::uint8_t> userData);

// Everything an element dump hands over for one counted element. Texts and
// spans point into the datagram: valid during the call only.
struct Element {
  std::span<const std::uint8_t> Key;
  std::span<const std::uint8_t> KeyEnd;  // ranges of a concatenation
  // In an interval set of one field, the key of the end element just before
  // this one: the kernel walks such a set from the top, each range's end
  // (exclusive) before its start. Only for the element's text.
  std::span<const std::uint8_t> PrevEnd;
  bool CatchAll = false;
  std::optional<std::uint64_t> Packets;
  std::optional<std::uint64_t> Bytes;
  std::optional<std::uint64_t> Expiration;  // ms left
  std::optional<std::uint64_t> Timeout;     // ms, when the element has its own
};

// The element as nft writes it: addresses, ethernet addresses, protocols,
// ports, marks, interface names, their concatenations joined by " . ",
// ranges as a prefix or "from-to", the catch-all as "*". Appended to out.
void AppendElementText(const SetRecord& set, const Element& element, std::string& out);

// The requests. Every request names its sequence number.
std::vector<std::uint8_t> BuildGenRequest(std::uint32_t seq);
// An empty nfnetlink batch (begin and end, both of sequence number seq, no
// acknowledgement asked): the kernel takes the ruleset's transaction lock
// for it and commits nothing, so once it is sent no transaction that was in
// flight is still running. Changes nothing, not even the generation.
std::vector<std::uint8_t> BuildBarrierRequest(std::uint32_t seq);
std::vector<std::uint8_t> BuildSetDumpRequest(std::uint32_t seq);
std::vector<std::uint8_t> BuildElementDumpRequest(std::uint32_t seq, std::uint8_t family, std::string_view table,
                                                  std::string_view set);

// Text for an error number of an nf_tables reply.
std::string NftErrorText(int err);

// What every dump parser tells of the generation: res_id of each data
// message (the ruleset generation's low 16 bits, in the nfgenmsg).
class GenerationWatch {
 public:
  void See(std::uint16_t resId) {
    if (!first) first = resId;
    else if (*first != resId) varied = true;
  }
  // The generation's low bits the messages named, if any came.
  std::optional<std::uint16_t> ResId() const { return first; }
  // True when two messages named different generations: the ruleset
  // changed during the dump.
  bool Varied() const { return varied; }

 private:
  std::optional<std::uint16_t> first;
  bool varied = false;
};

// What the three reply decoders share: a framer that calls back into the
// decoder for each message. Never moved (the framer holds this).
class FramedParser {
 public:
  FramedParser(const FramedParser&) = delete;
  FramedParser& operator=(const FramedParser&) = delete;
  netlink::Status Feed(std::span<const std::uint8_t> datagram, std::uint32_t senderPortId) {
    return framer.Feed(datagram, senderPortId);
  }
  netlink::Status State() const { return framer.State(); }
  const Error& Failure() const { return framer.Failure(); }

 protected:
  FramedParser(std::uint32_t seq, std::uint32_t portId);
  ~FramedParser() = default;
  virtual std::optional<Error> handle(const netlink::Message& message) = 0;
  netlink::ReplyFramer framer;
};

// Decodes the reply to NFT_MSG_GETGEN.
class GenParser final : public FramedParser {
 public:
  GenParser(std::uint32_t seq, std::uint32_t portId) : FramedParser(seq, portId) {}
  std::optional<std::uint32_t> Generation() const { return generation; }

 private:
  std::optional<Error> handle(const netlink::Message& message) override;
  std::optional<std::uint32_t> generation;
};

// Decodes the set dump of every family: one record per set, anonymous sets
// left out.
class SetDumpParser final : public FramedParser {
 public:
  SetDumpParser(std::uint32_t seq, std::uint32_t portId) : FramedParser(seq, portId) {}
  // The set dump carries NLM_F_DUMP_INTR when the ruleset changed.
  bool Changed() const { return framer.Interrupted() || watch.Varied(); }
  const GenerationWatch& Watch() const { return watch; }
  std::vector<SetRecord> Take() { return std::move(sets); }

 private:
  std::optional<Error> handle(const netlink::Message& message) override;
  std::vector<SetRecord> sets;
  GenerationWatch watch;
};

// What an element dump does with each counted element beside counting it.
class ElementSink {
 public:
  virtual ~ElementSink() = default;
  virtual void Add(const Element& element) = 0;
};

// Decodes the element dump of one set: counts every element without
// NFT_SET_ELEM_INTERVAL_END, the catch-all included, and hands each to the
// sink when there is one.
class ElementDumpParser final : public FramedParser {
 public:
  ElementDumpParser(std::uint32_t seq, std::uint32_t portId, ElementSink* sink = nullptr)
      : FramedParser(seq, portId), sink(sink) {}
  // Failure(): errno ENOENT is no such set (deleted since the set dump).
  bool Changed() const { return framer.Interrupted() || watch.Varied(); }
  const GenerationWatch& Watch() const { return watch; }
  std::uint64_t Count() const { return count; }

 private:
  std::optional<Error> handle(const netlink::Message& message) override;
  ElementSink* sink;
  std::uint64_t count = 0;
  // The last end element's key, while the next element may be its start.
  std::vector<std::uint8_t> lastEnd;
  bool lastWasEnd = false;
  GenerationWatch watch;
};

}  // namespace vantrel::nftables
