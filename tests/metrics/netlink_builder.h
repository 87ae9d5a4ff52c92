#pragma once

// Builds netlink reply datagrams the way the kernel lays out an ipset LIST
// dump, so the reply decoder can be fed without a socket.

#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netlink.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "src/metrics/ipset_list.h"
#include "src/metrics/ipset_reply.h"

namespace vantrel::metrics {

// The sequence number and port id the parser tests' replies carry.
inline constexpr std::uint32_t kSeq = 7;
inline constexpr std::uint32_t kPort = 1234;

// A set's name and count, what most tests compare.
struct SetCount {
  std::string Name;
  std::uint64_t Entries = 0;
  bool operator==(const SetCount&) const = default;
};
inline void PrintTo(const SetCount& s, std::ostream* os) { *os << s.Name << '=' << s.Entries; }
inline std::vector<SetCount> Counts(const std::vector<SetInfo>& sets) {
  std::vector<SetCount> out;
  for (const auto& s : sets) out.push_back({s.Name, s.Entries});
  return out;
}
}  // namespace vantrel::metrics

namespace vantrel::testing {

using Bytes = std::vector<std::uint8_t>;

inline void Put16(Bytes& b, std::uint16_t v) {
  b.resize(b.size() + 2);
  std::memcpy(b.data() + b.size() - 2, &v, 2);
}
inline void Put32(Bytes& b, std::uint32_t v) {
  b.resize(b.size() + 4);
  std::memcpy(b.data() + b.size() - 4, &v, 4);
}
inline void Pad4(Bytes& b) { b.resize((b.size() + 3) & ~std::size_t{3}); }

inline Bytes Attr(std::uint16_t type, const Bytes& payload) {
  Bytes b;
  Put16(b, static_cast<std::uint16_t>(4 + payload.size()));
  Put16(b, type);
  b.insert(b.end(), payload.begin(), payload.end());
  Pad4(b);
  return b;
}

inline Bytes Text(std::string_view s) {
  Bytes b(s.begin(), s.end());
  b.push_back(0);
  return b;
}

inline Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

inline Bytes Nest(std::uint16_t type, const Bytes& children) { return Attr(type | NLA_F_NESTED, children); }

// One hash:ip member: DATA { IP { IPADDR_IPV4 } }.
inline Bytes Member(std::uint32_t ip) {
  Bytes addr;
  Put32(addr, ip);
  return Nest(IPSET_ATTR_DATA, Nest(IPSET_ATTR_IP, Attr(IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, addr)));
}

// Values as the kernel sends them: network byte order, flagged so.
inline Bytes Be16(std::uint16_t type, std::uint16_t v) {
  return Attr(type | NLA_F_NET_BYTEORDER, Bytes{static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
inline Bytes Be32(std::uint16_t type, std::uint32_t v) {
  Bytes b;
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  return Attr(type | NLA_F_NET_BYTEORDER, b);
}
inline Bytes Be64(std::uint16_t type, std::uint64_t v) {
  Bytes b;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
  return Attr(type | NLA_F_NET_BYTEORDER, b);
}
// IP or IP2 with an IPv4 address (a.b.c.d) or an IPv6 one (16 bytes).
inline Bytes Ip4(std::uint16_t type, std::uint32_t addr) {
  return Nest(type, Be32(IPSET_ATTR_IPADDR_IPV4, addr));
}
inline Bytes Ip6(std::uint16_t type, const Bytes& addr) {
  return Nest(type, Attr(IPSET_ATTR_IPADDR_IPV6 | NLA_F_NET_BYTEORDER, addr));
}

// A LIST data message for a set with these header data attributes and
// members (each the children of one DATA container).
inline Bytes SetPayloadWith(std::string_view name, std::string_view type, const Bytes& headerData,
                            const std::vector<Bytes>& members) {
  Bytes adt;
  for (const Bytes& m : members) {
    Bytes d = Nest(IPSET_ATTR_DATA, m);
    adt.insert(adt.end(), d.begin(), d.end());
  }
  Bytes out = Join({Bytes{2, 0, 0, 0}, Attr(IPSET_ATTR_PROTOCOL, Bytes{6}), Attr(IPSET_ATTR_SETNAME, Text(name))});
  if (!type.empty()) {
    out = Join({out, Attr(IPSET_ATTR_TYPENAME, Text(type)), Attr(IPSET_ATTR_REVISION, Bytes{6}),
                Attr(IPSET_ATTR_FAMILY, Bytes{2}), Nest(IPSET_ATTR_DATA, headerData)});
  }
  return Join({out, Nest(IPSET_ATTR_ADT, adt)});
}

inline Bytes Message(std::uint16_t type, std::uint16_t flags, std::uint32_t seq, std::uint32_t port,
                     const Bytes& payload) {
  Bytes b;
  Put32(b, static_cast<std::uint32_t>(16 + payload.size()));
  Put16(b, type);
  Put16(b, flags);
  Put32(b, seq);
  Put32(b, port);
  b.insert(b.end(), payload.begin(), payload.end());
  Pad4(b);
  return b;
}

inline constexpr std::uint16_t kListType = (6 << 8) | 7;  // NFNL_SUBSYS_IPSET, IPSET_CMD_LIST

// The payload of one LIST data message for a set: header attributes, the
// set's own header data (a top-level DATA container, no member) and an ADT
// container with `members` entries.
inline Bytes SetPayload(std::string_view name, int members) {
  Bytes adt;
  for (int i = 0; i < members; ++i) {
    Bytes m = Member(0x0a000000u + static_cast<std::uint32_t>(i));
    adt.insert(adt.end(), m.begin(), m.end());
  }
  Bytes header;
  Put32(header, 999);  // IPSET_ATTR_ELEMENTS: disagrees on purpose, it is not what counts
  return Join({Bytes{2, 0, 0, 0},  // nfgenmsg: AF_INET, version 0, res_id 0
               Attr(IPSET_ATTR_PROTOCOL, Bytes{6}), Attr(IPSET_ATTR_SETNAME, Text(name)),
               Attr(IPSET_ATTR_TYPENAME, Text("hash:ip")), Attr(IPSET_ATTR_REVISION, Bytes{6}),
               Attr(IPSET_ATTR_FAMILY, Bytes{2}), Nest(IPSET_ATTR_DATA, Attr(IPSET_ATTR_ELEMENTS, header)),
               Nest(IPSET_ATTR_ADT, adt)});
}

inline Bytes SetMessage(std::string_view name, int members, std::uint32_t seq, std::uint32_t port,
                        std::uint16_t flags = NLM_F_MULTI) {
  return Message(kListType, flags, seq, port, SetPayload(name, members));
}

// NLMSG_DONE as the kernel ends a dump: with a 4-byte status.
inline Bytes Done(std::uint32_t seq, std::uint32_t port, std::int32_t code = 0) {
  Bytes payload;
  Put32(payload, static_cast<std::uint32_t>(code));
  return Message(NLMSG_DONE, NLM_F_MULTI, seq, port, payload);
}

inline Bytes ErrorMessage(std::int32_t code, std::uint32_t seq, std::uint32_t port) {
  Bytes payload;
  Put32(payload, static_cast<std::uint32_t>(code));
  Bytes request = Message(kListType, NLM_F_REQUEST, seq, 0, Bytes{});
  payload.insert(payload.end(), request.begin(), request.end());
  return Message(NLMSG_ERROR, 0, seq, port, payload);
}

}  // namespace vantrel::testing
