/*
 * Builds the netlink request that lists ipsets and turns the kernel's replies into one record per
 * set. The framer hands each data message to handleData, which walks its attributes, counts the
 * members, folds them into statistics where they are wanted, and passes the result to add. Take
 * ends the reply: it merges records whose name came back later and gives the records away. The
 * decoders report a container whose attribute lengths do not fit as not whole, and handleData
 * refuses the message then. MaxElements and IPSetErrorText interpret header values and error codes
 * without parser state.
 */
#include "src/metrics/ipset_reply.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <endian.h>

#include <fmt/format.h>

#include "src/netlink/attr.h"

namespace vantrel::metrics {
namespace {

constexpr std::uint8_t kProtocolVersion = 6;

Error malformed(std::string_view what) { return Error{fmt::format("malformed ipset reply: {}", what)}; }

std::uint16_t attrType(const nlattr* attr) { return netlink::AttrType(attr); }
bool nested(const nlattr* attr) { return netlink::Nested(attr); }
const void* payloadOf(const nlattr* attr) { return netlink::PayloadOf(attr); }
std::size_t payloadLen(const nlattr* attr) { return netlink::PayloadLen(attr); }

template <typename F>
bool forEachAttr(const void* data, std::size_t size, F&& f) {
  return netlink::ForEachAttr(data, size, std::forward<F>(f));
}
template <typename F>
bool forEachNested(const nlattr* nest, F&& f) {
  return netlink::ForEachNested(nest, std::forward<F>(f));
}

// Header values are big-endian. A value of another size than its type's is
// left out rather than misread.
std::optional<std::uint32_t> be32(const nlattr* attr) {
  if (payloadLen(attr) != sizeof(std::uint32_t)) return std::nullopt;
  std::uint32_t v;
  std::memcpy(&v, payloadOf(attr), sizeof v);
  // The bytes 00 00 01 00 read as 256 on a host of either byte order.
  return ntohl(v);
}
std::optional<std::uint16_t> be16(const nlattr* attr) {
  if (payloadLen(attr) != sizeof(std::uint16_t)) return std::nullopt;
  std::uint16_t v;
  std::memcpy(&v, payloadOf(attr), sizeof v);
  return ntohs(v);
}
std::optional<std::uint8_t> u8(const nlattr* attr) {
  if (payloadLen(attr) != sizeof(std::uint8_t)) return std::nullopt;
  return *static_cast<const std::uint8_t*>(payloadOf(attr));
}

std::string_view text(const nlattr* attr) { return netlink::Text(attr); }

// IP and IP_TO nest the address: IP { IPADDR_IPV4 }.
netlink::NestRead<std::optional<std::uint32_t>> ipv4(const nlattr* nest) {
  // Whole and Value are separate answers: an address of the wrong size leaves Value empty but the
  // nest whole, while a nest with misfit lengths is not whole.
  netlink::NestRead<std::optional<std::uint32_t>> out;
  out.Whole = forEachNested(nest, [&](const nlattr* a) {
    if (attrType(a) == IPSET_ATTR_IPADDR_IPV4) out.Value = be32(a);
  });
  return out;
}

// The set's own DATA container: create-time and kernel-only values.
bool decodeHeaderData(const nlattr* data, SetHeader& h) {
  // whole speaks for the container itself and nestsWhole for the address nests in it; one broken
  // nest fails the header, though the walk goes on.
  bool nestsWhole = true;
  auto take = [&](std::optional<std::uint32_t>& field, netlink::NestRead<std::optional<std::uint32_t>> got) {
    field = got.Value;
    nestsWhole = nestsWhole && got.Whole;
  };
  const bool whole = forEachNested(data, [&](const nlattr* a) {
    switch (attrType(a)) {
      case IPSET_ATTR_ELEMENTS: h.Elements = be32(a); break;
      case IPSET_ATTR_MAXELEM: h.MaxElem = be32(a); break;
      case IPSET_ATTR_SIZE: h.Size = be32(a); break;
      case IPSET_ATTR_MEMSIZE: h.MemSize = be32(a); break;
      case IPSET_ATTR_REFERENCES: h.References = be32(a); break;
      // Presence is what counts: a set created with a default timeout of 0 still times out members
      // that ask for it.
      case IPSET_ATTR_TIMEOUT: h.Timeout = true; break;
      case IPSET_ATTR_CADT_FLAGS:
        if (auto flags = be32(a)) h.Counters = (*flags & IPSET_FLAG_WITH_COUNTERS) != 0;
        break;
      case IPSET_ATTR_NETMASK: h.Netmask = u8(a); break;
      case IPSET_ATTR_PORT: h.Port = be16(a); break;
      case IPSET_ATTR_PORT_TO: h.PortTo = be16(a); break;
      case IPSET_ATTR_IP:
        if (nested(a)) take(h.Ip, ipv4(a));
        break;
      case IPSET_ATTR_IP_TO:
        if (nested(a)) take(h.IpTo, ipv4(a));
        break;
      default: break;
    }
  });
  return whole && nestsWhole;
}

std::optional<std::uint64_t> be64(const nlattr* attr) {
  if (payloadLen(attr) != sizeof(std::uint64_t)) return std::nullopt;
  // Attributes are aligned to 4 bytes, so a 64-bit value may not be read in place; it is copied
  // out first.
  std::uint64_t v;
  std::memcpy(&v, payloadOf(attr), sizeof v);
  return be64toh(v);
}

// IP, IP2: a nested IPADDR_IPV4 or IPADDR_IPV6.
netlink::NestRead<std::optional<MemberAddress>> address(const nlattr* nest) {
  netlink::NestRead<std::optional<MemberAddress>> out;
  out.Whole = forEachNested(nest, [&](const nlattr* a) {
    const std::uint16_t t = attrType(a);
    const std::size_t want = t == IPSET_ATTR_IPADDR_IPV4 ? 4 : t == IPSET_ATTR_IPADDR_IPV6 ? 16 : 0;
    if (want == 0 || payloadLen(a) != want) return;
    MemberAddress addr{.V6 = want == 16};
    std::memcpy(addr.Bytes.data(), payloadOf(a), want);
    out.Value = addr;
  });
  return out;
}

// One member: the attributes of its DATA container. A value of another
// size than its type's is left out, as in headers.
bool decodeMember(const void* data, std::size_t size, MemberEntry& m) {
  bool nestsWhole = true;
  auto take = [&](std::optional<MemberAddress>& field, netlink::NestRead<std::optional<MemberAddress>> got) {
    field = got.Value;
    nestsWhole = nestsWhole && got.Whole;
  };
  const bool whole = forEachAttr(data, size, [&](const nlattr* a) {
    switch (attrType(a)) {
      case IPSET_ATTR_IP:
        if (nested(a)) take(m.Ip, address(a));
        break;
      case IPSET_ATTR_IP2:
        if (nested(a)) take(m.Ip2, address(a));
        break;
      case IPSET_ATTR_CIDR: m.Cidr = u8(a); break;
      case IPSET_ATTR_CIDR2: m.Cidr2 = u8(a); break;
      case IPSET_ATTR_PORT: m.Port = be16(a); break;
      case IPSET_ATTR_PROTO: m.Proto = u8(a); break;
      case IPSET_ATTR_ETHER:
        // The length check keeps the copy within the payload; a MAC address of another size is
        // left out.
        if (payloadLen(a) == 6) {
          std::array<std::uint8_t, 6> mac;
          std::memcpy(mac.data(), payloadOf(a), mac.size());
          m.Ether = mac;
        }
        break;
      case IPSET_ATTR_IFACE: m.Iface = text(a); break;
      case IPSET_ATTR_NAME: m.Name = text(a); break;
      case IPSET_ATTR_COMMENT: m.Comment = text(a); break;
      case IPSET_ATTR_MARK: m.Mark = be32(a); break;
      case IPSET_ATTR_PACKETS: m.Packets = be64(a); break;
      case IPSET_ATTR_BYTES: m.Bytes = be64(a); break;
      case IPSET_ATTR_TIMEOUT: m.Timeout = be32(a); break;
      case IPSET_ATTR_SKBMARK: m.SkbMark = be64(a); break;
      case IPSET_ATTR_SKBPRIO: m.SkbPrio = be32(a); break;
      case IPSET_ATTR_SKBQUEUE: m.SkbQueue = be16(a); break;
      case IPSET_ATTR_CADT_FLAGS:
        if (auto flags = be32(a)) {
          m.Nomatch = (*flags & IPSET_FLAG_NOMATCH) != 0;
          m.Physdev = (*flags & IPSET_FLAG_PHYSDEV) != 0;
        }
        break;
      default: break;
    }
  });
  return whole && nestsWhole;
}

}  // namespace

std::optional<MemberEntry> DecodeMember(std::span<const std::uint8_t> payload) {
  // Attributes are read in place, as within a datagram.
  if (reinterpret_cast<std::uintptr_t>(payload.data()) % alignof(nlattr) != 0) return std::nullopt;
  MemberEntry m;
  // A payload with a broken attribute gives nothing, not the values read before it.
  if (!decodeMember(payload.data(), payload.size(), m)) return std::nullopt;
  return m;
}

// The most entries a set can hold, taken from a different header field for each kind of type;
// nullopt when the fields it needs are absent or make no sense, or the type is not listed here.
std::optional<std::uint64_t> MaxElements(const SetHeader& h) {
  const std::string_view type = h.Type;
  if (type.starts_with("hash:")) return h.MaxElem;
  if (type == "list:set") return h.Size;
  if (type == "bitmap:port") {
    if (!h.Port || !h.PortTo || *h.PortTo < *h.Port) return std::nullopt;
    // Both ends count: ports 1000 to 1999 give 1000.
    return std::uint64_t{*h.PortTo} - *h.Port + 1;
  }
  if (type == "bitmap:ip" || type == "bitmap:ip,mac") {
    if (!h.Ip || !h.IpTo || *h.IpTo < *h.Ip) return std::nullopt;
    // Widened before the arithmetic: the whole IPv4 range has 4294967296 addresses, which 32 bits
    // would turn into 0.
    const std::uint64_t addresses = std::uint64_t{*h.IpTo} - *h.Ip + 1;
    if (type == "bitmap:ip,mac") return addresses;
    // One entry per network of the set's netmask.
    const unsigned netmask = h.Netmask.value_or(32);
    // A netmask above 32 would make the unsigned 32 - netmask wrap and the shift undefined.
    if (netmask < 1 || netmask > 32) return std::nullopt;
    // A range of 65536 addresses with netmask 24 gives 65536 >> 8, so 256 entries.
    return addresses >> (32 - netmask);
  }
  return std::nullopt;
}

std::vector<std::uint8_t> BuildListRequest(const ListRequest& request) {
  // Aligned because the headers are written in place, and zeroed so that padding carries no stray
  // stack bytes to the kernel.
  alignas(nlmsghdr) std::uint8_t buf[kMaxListRequestSize] = {};
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_IPSET << 8) | IPSET_CMD_LIST;
  // A dump even for one named set, whose members can span many messages.
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP;
  // The ReplyParser for the answer has to be built with this same number.
  nlh->nlmsg_seq = request.Seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = AF_NETLINK;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(0);
  // The kernel refuses any ipset request without the protocol attribute.
  mnl_attr_put_u8(nlh, IPSET_ATTR_PROTOCOL, kProtocolVersion);
  if (!request.SetName.empty()) {
    // Names come from the kernel's own listing, so they always fit; a longer
    // one would be cut, and the kernel would answer ENOENT for it.
    std::string name = request.SetName.substr(0, IPSET_MAXNAMELEN - 1);
    // The NUL is sent and counts toward the limit: with IPSET_MAXNAMELEN at 32, 31 characters are
    // left for the name.
    mnl_attr_put_strz(nlh, IPSET_ATTR_SETNAME, name.c_str());
  }
  if (request.HeadersOnly) {
    // mnl_attr_put_u32 copies the value as it stands, so htonl supplies the big-endian order that
    // NLA_F_NET_BYTEORDER announces.
    mnl_attr_put_u32(nlh, IPSET_ATTR_FLAGS | NLA_F_NET_BYTEORDER, htonl(IPSET_FLAG_LIST_HEADER));
  }
  // Each put above has grown nlmsg_len, so this copies the used part of buf alone.
  return {buf, buf + nlh->nlmsg_len};
}

std::string IPSetErrorText(int err) {
  switch (err) {
    case IPSET_ERR_PRIVATE: return "Kernel error received: ipset private error";
    case IPSET_ERR_PROTOCOL: return "Kernel error received: ipset protocol error";
    case IPSET_ERR_FIND_TYPE: return "Kernel error received: set type not supported";
    case IPSET_ERR_MAX_SETS: return "Kernel error received: the maximal number of sets is reached";
    case IPSET_ERR_BUSY: return "Set cannot be destroyed: it is in use by a kernel component";
    case IPSET_ERR_EXIST_SETNAME2: return "The second set is missing or its name is already taken";
    case IPSET_ERR_TYPE_MISMATCH: return "The sets cannot be swapped: their types differ";
    case IPSET_ERR_EXIST: return "The element is already in the set";
    case IPSET_ERR_INVALID_CIDR: return "The CIDR value of the address is invalid";
    case IPSET_ERR_INVALID_NETMASK: return "The netmask value is invalid";
    case IPSET_ERR_INVALID_FAMILY: return "The protocol family is not supported by the set type";
    case IPSET_ERR_TIMEOUT: return "The set was created without timeout support";
    case IPSET_ERR_REFERENCED: return "Set cannot be destroyed: another set refers to it";
    case IPSET_ERR_IPADDR_IPV4: return "An IPv4 address is expected";
    case IPSET_ERR_IPADDR_IPV6: return "An IPv6 address is expected";
    case IPSET_ERR_COUNTER: return "The set was created without counter support";
    case IPSET_ERR_COMMENT: return "The set was created without comment support";
    case IPSET_ERR_INVALID_MARKMASK: return "The markmask value is invalid";
    case IPSET_ERR_SKBINFO: return "The set was created without skbinfo support";
    default: break;
  }
  // The type-specific range lies above the private one, so it is tested first; codes below
  // IPSET_ERR_PRIVATE are plain errno values, such as 2 for ENOENT.
  if (err >= IPSET_ERR_TYPE_SPECIFIC) return fmt::format("Kernel error received: set type specific error code {}", err);
  if (err >= IPSET_ERR_PRIVATE) return fmt::format("Kernel error received: unknown ipset error code {}", err);
  return ErrnoText(err);
}

// The framer's callback holds this, so a parser has to stay at the address where it was built.
ReplyParser::ReplyParser(std::uint32_t seq, std::uint32_t portId, MemberOptions members)
    : memberOptions(std::move(members)),
      framer(seq, portId, netlink::Protocol{"ipset reply", "ipset list", "ipset listing", IPSetErrorText},
             [this](const netlink::Message& m) { return handleData(m); }) {}

std::optional<Error> ReplyParser::handleData(const netlink::Message& message) {
  const void* payload = message.Payload.data();
  const std::size_t size = message.Payload.size();
  // Also keeps the size subtraction below from wrapping around.
  if (size < sizeof(nfgenmsg)) return malformed("data message shorter than its nfgenmsg");
  std::optional<std::string_view> name;
  // This message's share: a set sent as 300 and then 120 members ends up with 420 in add.
  std::uint64_t members = 0;
  // Only a set's first message carries its header: type, family, revision
  // and its DATA container.
  SetHeader header;
  bool hasHeader = false;
  bool ok = true;
  // Where this message's members are folded, when their set is asked for;
  // looked up at the first ADT container, which the kernel sends after the
  // set's name.
  MemberStats* stats = nullptr;
  bool statsLooked = false;
  bool membersOk = true;
  auto count = [&](const nlattr* adt) {
    // Each data container directly inside is one member, whatever it holds.
    return forEachNested(adt, [&](const nlattr* inner) {
      if (attrType(inner) != IPSET_ATTR_DATA || !nested(inner)) return;
      ++members;
      // Without statistics a member is counted and not decoded.
      if (!stats) return;
      MemberEntry m;
      if (decodeMember(payloadOf(inner), payloadLen(inner), m)) {
        stats->Add(m);
      } else {
        membersOk = false;
      }
    });
  };
  // The callback clears ok for a broken nest; ok is read after the walk, so a fault at either
  // level is kept.
  ok = forEachAttr(static_cast<const std::uint8_t*>(payload) + sizeof(nfgenmsg), size - sizeof(nfgenmsg),
                   [&](const nlattr* attr) {
                     switch (attrType(attr)) {
                       case IPSET_ATTR_SETNAME:
                         if (!name) name = text(attr);
                         break;
                       case IPSET_ATTR_TYPENAME:
                         header.Type = text(attr);
                         hasHeader = true;
                         break;
                       case IPSET_ATTR_FAMILY:
                         header.Family = u8(attr).value_or(0);
                         break;
                       case IPSET_ATTR_REVISION:
                         header.Revision = u8(attr).value_or(0);
                         break;
                       case IPSET_ATTR_DATA:
                         if (!nested(attr)) break;
                         hasHeader = true;
                         // The call comes before && so that it runs even when ok is already false.
                         ok = decodeHeaderData(attr, header) && ok;
                         break;
                       case IPSET_ATTR_ADT:
                         if (!nested(attr)) break;
                         // One lookup serves the whole message, and stats stays null for a set
                         // that is not wanted.
                         if (!statsLooked && name && memberOptions.Wants) {
                           statsLooked = true;
                           stats = statsFor(*name);
                         }
                         ok = count(attr) && ok;
                         break;
                       default:
                         break;
                     }
                   }) && ok;
  if (!ok) return malformed("attribute length does not fit its message");
  if (!membersOk) return malformed("member attribute length does not fit its container");
  if (!name) return malformed("set record without a name");
  // If statsFor has made the record already, it is the last one, and this adds the members and
  // header to it.
  add(*name, members, hasHeader ? std::optional(std::move(header)) : std::nullopt);
  // Even an empty set reports its (zero) statistics.
  if (memberOptions.Wants && !statsLooked) statsFor(*name);
  return std::nullopt;
}

// Finds where the members of name are folded, or null when they are not wanted. It adds the record
// with 0 members first, so one exists before handleData has counted. statsOf holds one MemberStats
// per name, so a set whose messages lie apart still folds into a single one.
MemberStats* ReplyParser::statsFor(std::string_view name) {
  SetInfo& record = sets[add(name, 0, std::nullopt)];
  auto it = statsOf.find(name);
  if (it == statsOf.end()) {
    // A refusal is not remembered, so Wants is asked again at the set's next message.
    if (!memberOptions.Wants(name)) return nullptr;
    it = statsOf.emplace(std::string(name), std::make_shared<MemberStats>(memberOptions.Top)).first;
  }
  if (!record.Stats) record.Stats = it->second;
  return it->second.get();
}

std::size_t ReplyParser::add(std::string_view name, std::uint64_t members, std::optional<SetHeader> header) {
  // The kernel sends the messages of one set back to back. A name that comes
  // back later is caught once the reply is whole: looking every name up as
  // it comes would probe a random place of an index at every datagram, each
  // read after a system call and the kernel's walk have left the caches
  // cold.
  if (!sets.empty() && sets.back().Name == name) {
    SetInfo& r = sets.back();
    r.Entries += members;
    if (!r.Header && header) r.Header = std::move(header);
    return sets.size() - 1;
  }
  // Hashed now, while the name is at hand, so that the merge reads no
  // record but the ones whose hash matches.
  hashes.push_back(std::hash<std::string_view>{}(name));
  // hashes and sets grow together: hashes[i] belongs to sets[i], as mergeRepeats expects.
  sets.push_back(SetInfo{std::string(name), members, std::move(header), nullptr});
  return sets.size() - 1;
}

// Open addressing, at most half full, each slot keeping its name's hash so
// that a probe reads no record but the one it matches.
void ReplyParser::mergeRepeats() {
  if (sets.size() < 2) return;
  struct slot {
    std::uint32_t Record = 0;  // index into sets plus one; 0 is free
    std::uint32_t Tag = 0;     // the high half of the name's hash
  };
  // Doubling from 64 keeps size a power of two, which the mask needs: 100 sets take 256 slots,
  // with mask 255.
  std::size_t size = 64;
  while (size < 2 * sets.size()) size *= 2;
  std::vector<slot> slots(size);
  const std::size_t mask = size - 1;
  std::vector<bool> repeat;  // sized at the first repeat
  for (std::size_t r = 0; r < sets.size(); ++r) {
    const std::size_t hash = hashes[r];
    const auto tag = static_cast<std::uint32_t>(hash >> 32);
    std::size_t i = hash & mask;
    // At least half the slots are free, so the probe reaches a free one even for a new name.
    for (; slots[i].Record != 0; i = (i + 1) & mask) {
      if (slots[i].Tag != tag) continue;
      SetInfo& first = sets[slots[i].Record - 1];
      if (first.Name != sets[r].Name) continue;
      // Records a with 3, b with 5 and a with 2 become a with 5 and b with 5.
      first.Entries += sets[r].Entries;
      if (!first.Header && sets[r].Header) first.Header = std::move(sets[r].Header);
      // Records of one name share a MemberStats through statsOf, so there is nothing to add up.
      if (!first.Stats) first.Stats = std::move(sets[r].Stats);
      if (repeat.empty()) repeat.resize(sets.size());
      repeat[r] = true;
      break;
    }
    // A match leaves i at a taken slot and stores nothing; a new name stopped at a free one.
    if (slots[i].Record == 0) slots[i] = {static_cast<std::uint32_t>(r + 1), tag};
  }
  if (repeat.empty()) return;
  std::size_t kept = 0;
  for (std::size_t r = 0; r < sets.size(); ++r) {
    if (repeat[r]) continue;
    // Moving a record onto itself could empty it, hence the test.
    if (kept != r) sets[kept] = std::move(sets[r]);
    ++kept;
  }
  sets.erase(sets.begin() + static_cast<std::ptrdiff_t>(kept), sets.end());
}

void ReplyParser::Reserve(std::size_t count) {
  sets.reserve(count);
  hashes.reserve(count);
}

// Call it when the reply has ended, since names that came back are merged only here. The merge
// reads hashes, so it comes before the clearing; the statistics live on through the records'
// shared pointers.
std::vector<SetInfo> ReplyParser::Take() {
  mergeRepeats();
  hashes.clear();
  statsOf.clear();
  return std::move(sets);
}

}  // namespace vantrel::metrics
