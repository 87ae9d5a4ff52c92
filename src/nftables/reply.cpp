#include "src/nftables/reply.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "src/netlink/attr.h"

namespace vantrel::nftables {
namespace {

using netlink::AttrType;
using netlink::Be32;
using netlink::Be64;
using netlink::ForEachAttr;
using netlink::ForEachNested;
using netlink::NestRead;
using netlink::PayloadLen;
using netlink::PayloadOf;

// Header, nfgenmsg and two names of at most NFT_NAME_MAXLEN bytes each.
constexpr std::size_t kMaxRequestSize = 1024;

// nft's data type ids.
constexpr std::uint32_t kIPv4 = 7, kIPv6 = 8, kEther = 9, kProto = 12, kService = 13, kMark = 19, kIfname = 41;
// A concatenation packs one 6-bit type id per field.
constexpr unsigned kTypeBits = 6;

Error malformed(std::string_view what) { return Error{fmt::format("malformed nftables reply: {}", what)}; }

netlink::Protocol protocol() {
  return netlink::Protocol{"nftables reply", "nftables list", "nftables listing", NftErrorText};
}

// nf_tables nests attributes without NLA_F_NESTED: each is told by its
// type alone, never by that flag.
std::span<const std::uint8_t> bytesOf(const nlattr* a) {
  return {static_cast<const std::uint8_t*>(PayloadOf(a)), PayloadLen(a)};
}

std::string_view textOf(const nlattr* a) { return netlink::Text(a); }

// The header every request carries.
nlmsghdr* putHeader(std::uint8_t* buf, std::uint16_t msg, std::uint16_t flags, std::uint32_t seq,
                    std::uint8_t family) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | msg;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
  nfg->nfgen_family = family;
  nfg->version = NFNETLINK_V0;
  nfg->res_id = htons(0);
  return nlh;
}

// The nfgenmsg of a data message: its res_id names the generation.
std::optional<std::uint16_t> resIdOf(const netlink::Message& m) {
  if (m.Payload.size() < sizeof(nfgenmsg)) return std::nullopt;
  nfgenmsg g;
  std::memcpy(&g, m.Payload.data(), sizeof g);
  return ntohs(g.res_id);
}

std::uint16_t msgType(const netlink::Message& m) { return m.Type & 0xff; }
bool fromNftables(const netlink::Message& m) { return (m.Type >> 8) == NFNL_SUBSYS_NFTABLES; }

// A counter expression's values: { NAME "counter", DATA { BYTES, PACKETS } }.
bool readExpr(const nlattr* expr, Element& e) {
  bool counter = false;
  const nlattr* data = nullptr;
  const bool ok = ForEachNested(expr, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_EXPR_NAME) counter = textOf(a) == "counter";
    if (AttrType(a) == NFTA_EXPR_DATA) data = a;
  });
  if (!ok) return false;
  if (!counter || !data) return true;
  return ForEachNested(data, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_COUNTER_PACKETS) e.Packets = Be64(a);
    if (AttrType(a) == NFTA_COUNTER_BYTES) e.Bytes = Be64(a);
  });
}

// Whether a set-wide expression is a counter.
NestRead<bool> isCounter(const nlattr* expr) {
  NestRead<bool> out;
  out.Whole = ForEachNested(expr, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_EXPR_NAME && textOf(a) == "counter") out.Value = true;
  });
  return out;
}

// The value of an nft_data container: { VALUE bytes } (a verdict has none).
NestRead<std::span<const std::uint8_t>> dataValue(const nlattr* nest) {
  NestRead<std::span<const std::uint8_t>> out;
  out.Whole = ForEachNested(nest, [&](const nlattr* a) {
    if (AttrType(a) == NFTA_DATA_VALUE) out.Value = bytesOf(a);
  });
  return out;
}

// nft's user data: a run of { type u8, length u8, value } items.
template <typename F>
bool forEachUdata(std::span<const std::uint8_t> data, F&& f) {
  std::size_t i = 0;
  while (i + 2 <= data.size()) {
    const std::uint8_t type = data[i];
    const std::uint8_t len = data[i + 1];
    if (i + 2 + len > data.size()) return false;
    f(type, data.subspan(i + 2, len));
    i += 2 + std::size_t{len};
  }
  return i == data.size();
}

std::optional<std::uint32_t> udataU32(std::span<const std::uint8_t> v) {
  if (v.size() != 4) return std::nullopt;
  std::uint32_t x;
  std::memcpy(&x, v.data(), 4);
  return x;  // nft writes these in host order
}

// User-data item types, as nft writes them.
constexpr std::uint8_t kUdataKeyTypeof = 3;
constexpr std::uint8_t kTypeofExpr = 0, kTypeofData = 1;
// Expression ids inside a typeof item.
constexpr std::uint32_t kExprPayload = 7, kExprMeta = 9, kExprConcat = 13;

std::string_view payloadName(std::uint32_t desc, std::uint32_t field) {
  struct Name {
    std::uint32_t Desc, Field;
    std::string_view Text;
  };
  static constexpr Name kNames[] = {
      {12, 9, "ip protocol"}, {12, 11, "ip saddr"},  {12, 12, "ip daddr"},   {13, 6, "ip6 nexthdr"},
      {13, 8, "ip6 saddr"},   {13, 9, "ip6 daddr"},  {8, 1, "tcp sport"},    {8, 2, "tcp dport"},
      {6, 1, "udp sport"},    {6, 2, "udp dport"},   {17, 1, "ether daddr"}, {17, 2, "ether saddr"},
      {17, 3, "ether type"},
  };
  for (const Name& n : kNames)
    if (n.Desc == desc && n.Field == field) return n.Text;
  return {};
}

std::string_view metaName(std::uint32_t key) {
  switch (key) {
    case NFT_META_MARK: return "meta mark";
    case NFT_META_IIF: return "iif";
    case NFT_META_OIF: return "oif";
    case NFT_META_IIFNAME: return "iifname";
    case NFT_META_OIFNAME: return "oifname";
    case NFT_META_L4PROTO: return "meta l4proto";
    case NFT_META_NFPROTO: return "meta nfproto";
    default: return {};
  }
}

// One typeof expression: { EXPR id, DATA { … } }. Empty when unknown.
std::string renderTypeof(std::span<const std::uint8_t> item, int depth) {
  std::optional<std::uint32_t> expr;
  std::span<const std::uint8_t> data;
  if (!forEachUdata(item, [&](std::uint8_t t, std::span<const std::uint8_t> v) {
        if (t == kTypeofExpr) expr = udataU32(v);
        if (t == kTypeofData) data = v;
      }) ||
      !expr) {
    return {};
  }
  if (*expr == kExprPayload || *expr == kExprMeta) {
    std::optional<std::uint32_t> a, b;
    if (!forEachUdata(data, [&](std::uint8_t t, std::span<const std::uint8_t> v) {
          if (t == 0) a = udataU32(v);
          if (t == 1) b = udataU32(v);
        }) ||
        !a) {
      return {};
    }
    if (*expr == kExprMeta) return std::string(metaName(*a));
    return b ? std::string(payloadName(*a, *b)) : std::string();
  }
  if (*expr == kExprConcat && depth == 0) {
    // Fields in order of their item type, 0 up.
    std::vector<std::pair<std::uint8_t, std::string>> fields;
    bool ok = forEachUdata(data, [&](std::uint8_t t, std::span<const std::uint8_t> v) {
      fields.emplace_back(t, renderTypeof(v, depth + 1));
    });
    if (!ok || fields.empty()) return {};
    std::sort(fields.begin(), fields.end());
    std::string out;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].second.empty() || fields[i].first != i) return {};
      if (i) out += " . ";
      out += fields[i].second;
    }
    return out;
  }
  return {};
}

std::string_view typeName(std::uint32_t type) {
  switch (type) {
    case kIPv4: return "ipv4_addr";
    case kIPv6: return "ipv6_addr";
    case kEther: return "ether_addr";
    case kProto: return "inet_proto";
    case kService: return "inet_service";
    case kMark: return "mark";
    case kIfname: return "ifname";
    default: return {};
  }
}

// The bytes a field of this type takes in a key, before padding to 4.
std::size_t typeLen(std::uint32_t type) {
  switch (type) {
    case kIPv4: return 4;
    case kIPv6: return 16;
    case kEther: return 6;
    case kProto: return 1;
    case kService: return 2;
    case kMark: return 4;
    case kIfname: return 16;
    default: return 0;
  }
}

// The field types of a key, first field first.
std::vector<std::uint32_t> fieldTypes(std::uint32_t keyType) {
  std::vector<std::uint32_t> out;
  if (keyType < (1u << kTypeBits)) return {keyType};
  for (std::uint32_t t = keyType; t != 0; t >>= kTypeBits) out.push_back(t & ((1u << kTypeBits) - 1));
  std::reverse(out.begin(), out.end());
  return out;
}

std::string_view protoName(std::uint8_t proto) {
  switch (proto) {
    case 1: return "icmp";
    case 2: return "igmp";
    case 4: return "ipencap";
    case 6: return "tcp";
    case 17: return "udp";
    case 33: return "dccp";
    case 41: return "ipv6";
    case 47: return "gre";
    case 50: return "esp";
    case 51: return "ah";
    case 58: return "ipv6-icmp";
    case 132: return "sctp";
    case 136: return "udplite";
    default: return {};
  }
}

// One field's value as nft writes it; false for a type it cannot write.
bool appendField(std::uint32_t type, std::span<const std::uint8_t> v, std::string& out) {
  if (v.size() < typeLen(type) || typeLen(type) == 0) return false;
  switch (type) {
    case kIPv4:
    case kIPv6: {
      char buf[INET6_ADDRSTRLEN];
      if (!::inet_ntop(type == kIPv4 ? AF_INET : AF_INET6, v.data(), buf, sizeof buf)) return false;
      out += buf;
      return true;
    }
    case kEther:
      for (std::size_t i = 0; i < 6; ++i) fmt::format_to(std::back_inserter(out), "{}{:02x}", i ? ":" : "", v[i]);
      return true;
    case kProto: {
      const std::string_view name = protoName(v[0]);
      if (name.empty()) fmt::format_to(std::back_inserter(out), "{}", v[0]);
      else out += name;
      return true;
    }
    case kService:
      fmt::format_to(std::back_inserter(out), "{}", (unsigned{v[0]} << 8) | v[1]);
      return true;
    case kMark: {
      std::uint32_t m;
      std::memcpy(&m, v.data(), 4);
      fmt::format_to(std::back_inserter(out), "0x{:08x}", m);
      return true;
    }
    case kIfname: {
      std::string_view name(reinterpret_cast<const char*>(v.data()), 16);
      name = name.substr(0, name.find('\0'));
      out += '"';
      out += name;
      out += '"';
      return true;
    }
    default: return false;
  }
}

// The prefix length when [from, to] is exactly one prefix of an address.
std::optional<unsigned> prefixOf(std::span<const std::uint8_t> from, std::span<const std::uint8_t> to) {
  const std::size_t n = from.size();
  unsigned bits = 0;
  std::size_t i = 0;
  for (; i < n && from[i] == to[i]; ++i) bits += 8;
  if (i == n) return static_cast<unsigned>(n * 8);
  // The differing byte: from has zeros, to ones below the common bits.
  const std::uint8_t x = from[i] ^ to[i];
  int lead = 0;
  while (lead < 8 && !(x & (0x80 >> lead))) ++lead;
  const std::uint8_t low = static_cast<std::uint8_t>(0xff >> lead);
  if ((from[i] & low) != 0 || (to[i] & low) != low) return std::nullopt;
  for (std::size_t j = i + 1; j < n; ++j)
    if (from[j] != 0 || to[j] != 0xff) return std::nullopt;
  return bits + static_cast<unsigned>(lead);
}

}  // namespace

std::string_view FamilyName(std::uint8_t family) {
  switch (family) {
    case NFPROTO_IPV4: return "ip";
    case NFPROTO_IPV6: return "ip6";
    case NFPROTO_INET: return "inet";
    case NFPROTO_ARP: return "arp";
    case NFPROTO_BRIDGE: return "bridge";
    case NFPROTO_NETDEV: return "netdev";
    default: return {};
  }
}

std::optional<std::uint8_t> ParseFamily(std::string_view name) {
  for (std::uint8_t f : {NFPROTO_IPV4, NFPROTO_IPV6, NFPROTO_INET, NFPROTO_ARP, NFPROTO_BRIDGE, NFPROTO_NETDEV})
    if (FamilyName(f) == name) return f;
  return std::nullopt;
}

std::string TypeofFromUserData(std::span<const std::uint8_t> userData) {
  std::string out;
  forEachUdata(userData, [&](std::uint8_t t, std::span<const std::uint8_t> v) {
    if (t == kUdataKeyTypeof && out.empty()) out = renderTypeof(v, 0);
  });
  return out;
}

std::string KeyTypeName(const SetRecord& set) {
  if (!set.Typeof.empty()) return set.Typeof;
  if (set.KeyType >= (1u << kTypeBits)) return "concat";
  const std::string_view name = typeName(set.KeyType);
  return name.empty() ? std::to_string(set.KeyType) : std::string(name);
}

std::string FlagsText(std::uint32_t flags) {
  std::string out;
  auto add = [&](std::uint32_t bit, std::string_view name) {
    if (!(flags & bit)) return;
    if (!out.empty()) out += ',';
    out += name;
  };
  add(NFT_SET_CONSTANT, "constant");
  add(NFT_SET_INTERVAL, "interval");
  add(NFT_SET_TIMEOUT, "timeout");
  add(NFT_SET_EVAL, "dynamic");
  return out;
}

void AppendElementText(const SetRecord& set, const Element& e, std::string& out) {
  if (e.CatchAll) {
    out += '*';
    return;
  }
  const std::size_t start = out.size();
  const std::vector<std::uint32_t> types = fieldTypes(set.KeyType);
  // A range of an interval set of one field: from the key up to the end
  // element before it, less one; with none before it, up to the top.
  std::array<std::uint8_t, 16> end{};
  if (e.KeyEnd.empty() && (set.Flags & NFT_SET_INTERVAL) && types.size() == 1 && !e.Key.empty() &&
      e.Key.size() <= end.size()) {
    const std::size_t n = e.Key.size();
    if (e.PrevEnd.size() == n) {
      std::copy(e.PrevEnd.begin(), e.PrevEnd.end(), end.begin());
      std::size_t i = n;
      while (i > 0 && end[i - 1] == 0) end[--i] = 0xff;
      if (i > 0) --end[i - 1];
    } else {
      std::fill_n(end.begin(), n, 0xff);
    }
    Element ranged = e;
    ranged.KeyEnd = std::span<const std::uint8_t>(end.data(), n);
    AppendElementText(set, ranged, out);
    return;
  }
  std::size_t offset = 0;
  for (std::size_t f = 0; f < types.size(); ++f) {
    const std::uint32_t type = types[f];
    std::size_t len = typeLen(type);
    if (f < set.FieldLens.size()) len = set.FieldLens[f];
    const std::size_t padded = (len + 3) & ~std::size_t{3};
    if (len == 0 || offset + len > e.Key.size()) {
      out.resize(start);
      // Not a type nft names: the key's bytes in hex, as it writes raw data.
      out += "0x";
      for (std::uint8_t b : e.Key) fmt::format_to(std::back_inserter(out), "{:02x}", b);
      return;
    }
    if (f) out += " . ";
    const auto from = e.Key.subspan(offset, len);
    if (!appendField(type, from, out)) {
      out.resize(start);
      out += "0x";
      for (std::uint8_t b : e.Key) fmt::format_to(std::back_inserter(out), "{:02x}", b);
      return;
    }
    if (e.KeyEnd.size() >= offset + len) {
      const auto to = e.KeyEnd.subspan(offset, len);
      if (!std::equal(from.begin(), from.end(), to.begin())) {
        const auto prefix = (type == kIPv4 || type == kIPv6) ? prefixOf(from, to) : std::nullopt;
        if (prefix) {
          fmt::format_to(std::back_inserter(out), "/{}", *prefix);
        } else {
          out += '-';
          appendField(type, to, out);
        }
      }
    }
    offset += padded;
  }
}

std::vector<std::uint8_t> BuildGenRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETGEN, NLM_F_REQUEST, seq, AF_UNSPEC);
  return {buf, buf + nlh->nlmsg_len};
}

std::vector<std::uint8_t> BuildBarrierRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  std::size_t len = 0;
  for (std::uint16_t type : {NFNL_MSG_BATCH_BEGIN, NFNL_MSG_BATCH_END}) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(buf + len);
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST;
    nlh->nlmsg_seq = seq;
    auto* nfg = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    nfg->nfgen_family = AF_UNSPEC;
    nfg->version = NFNETLINK_V0;
    nfg->res_id = htons(NFNL_SUBSYS_NFTABLES);
    len += nlh->nlmsg_len;
  }
  return {buf, buf + len};
}

std::vector<std::uint8_t> BuildSetDumpRequest(std::uint32_t seq) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETSET, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, NFPROTO_UNSPEC);
  return {buf, buf + nlh->nlmsg_len};
}

std::vector<std::uint8_t> BuildElementDumpRequest(std::uint32_t seq, std::uint8_t family, std::string_view table,
                                                  std::string_view set) {
  alignas(nlmsghdr) std::uint8_t buf[kMaxRequestSize] = {};
  nlmsghdr* nlh = putHeader(buf, NFT_MSG_GETSETELEM, NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP, seq, family);
  // Names come from the kernel's own set dump, so they fit; a longer one
  // would be cut, and the kernel would answer ENOENT for it.
  const std::string t(table.substr(0, NFT_NAME_MAXLEN - 1));
  const std::string s(set.substr(0, NFT_NAME_MAXLEN - 1));
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_TABLE, t.c_str());
  mnl_attr_put_strz(nlh, NFTA_SET_ELEM_LIST_SET, s.c_str());
  return {buf, buf + nlh->nlmsg_len};
}

std::string NftErrorText(int err) { return ErrnoText(err); }

GenParser::GenParser(std::uint32_t seq, std::uint32_t portId)
    : framer(seq, portId, protocol(), [this](const netlink::Message& m) { return handle(m); }) {}

std::optional<Error> GenParser::handle(const netlink::Message& m) {
  if (m.Payload.size() < sizeof(nfgenmsg)) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWGEN) return std::nullopt;
  std::optional<std::uint32_t> id;
  if (!ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
        if (AttrType(a) == NFTA_GEN_ID) id = Be32(a);
      })) {
    return malformed("attribute length does not fit its message");
  }
  if (!id) return malformed("generation message without its id");
  generation = id;
  return std::nullopt;
}

SetDumpParser::SetDumpParser(std::uint32_t seq, std::uint32_t portId)
    : framer(seq, portId, protocol(), [this](const netlink::Message& m) { return handle(m); }) {}

std::optional<Error> SetDumpParser::handle(const netlink::Message& m) {
  const auto resId = resIdOf(m);
  if (!resId) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWSET) return std::nullopt;
  watch.See(*resId);
  SetRecord r;
  r.Family = m.Payload[0];
  bool ok = true;
  bool named = false;
  auto counter = [&](const nlattr* expr) {
    const NestRead<bool> read = isCounter(expr);
    r.Counters = read.Value || r.Counters;
    ok = read.Whole && ok;
  };
  ok = ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
         switch (AttrType(a)) {
           case NFTA_SET_TABLE: r.Table = textOf(a); break;
           case NFTA_SET_NAME:
             r.Name = textOf(a);
             named = true;
             break;
           case NFTA_SET_FLAGS: r.Flags = Be32(a).value_or(0); break;
           case NFTA_SET_KEY_TYPE: r.KeyType = Be32(a).value_or(0); break;
           case NFTA_SET_KEY_LEN: r.KeyLen = Be32(a).value_or(0); break;
           case NFTA_SET_DATA_TYPE: r.DataType = Be32(a); break;
           case NFTA_SET_TIMEOUT: r.Timeout = Be64(a); break;
           case NFTA_SET_USERDATA: r.Typeof = TypeofFromUserData(bytesOf(a)); break;
           case NFTA_SET_EXPR: counter(a); break;
           case NFTA_SET_EXPRESSIONS:
             ok = ForEachNested(a, [&](const nlattr* e) {
                    if (AttrType(e) == NFTA_LIST_ELEM) counter(e);
                  }) && ok;
             break;
           case NFTA_SET_DESC:
             ok = ForEachNested(a, [&](const nlattr* d) {
                    if (AttrType(d) == NFTA_SET_DESC_SIZE) r.Size = Be32(d);
                    if (AttrType(d) == NFTA_SET_DESC_CONCAT) {
                      ok = ForEachNested(d, [&](const nlattr* field) {
                             if (AttrType(field) != NFTA_LIST_ELEM) return;
                             ok = ForEachNested(field, [&](const nlattr* len) {
                                    if (AttrType(len) == NFTA_SET_FIELD_LEN) {
                                      if (auto v = Be32(len)) r.FieldLens.push_back(*v);
                                    }
                                  }) && ok;
                           }) && ok;
                    }
                  }) && ok;
             break;
           default: break;
         }
       }) && ok;
  if (!ok) return malformed("attribute length does not fit its message");
  if (!named) return malformed("set record without a name");
  // Sets that rules carry inline have no name of their own to show.
  if (r.Flags & NFT_SET_ANONYMOUS) return std::nullopt;
  sets.push_back(std::move(r));
  return std::nullopt;
}

ElementDumpParser::ElementDumpParser(std::uint32_t seq, std::uint32_t portId, ElementSink* sink)
    : sink(sink), framer(seq, portId, protocol(), [this](const netlink::Message& m) { return handle(m); }) {}

std::optional<Error> ElementDumpParser::handle(const netlink::Message& m) {
  const auto resId = resIdOf(m);
  if (!resId) return malformed("data message shorter than its nfgenmsg");
  if (!fromNftables(m) || msgType(m) != NFT_MSG_NEWSETELEM) return std::nullopt;
  watch.See(*resId);
  bool ok = true;
  // Each LIST_ELEM is one element; only its flags decide whether it counts,
  // the rest is read only when a sink wants it.
  auto element = [&](const nlattr* elem) {
    if (AttrType(elem) != NFTA_LIST_ELEM) return;
    Element e;
    std::uint32_t flags = 0;
    auto data = [&](std::span<const std::uint8_t>& field, const nlattr* nest) {
      const NestRead<std::span<const std::uint8_t>> read = dataValue(nest);
      field = read.Value;
      ok = read.Whole && ok;
    };
    ok = ForEachNested(elem, [&](const nlattr* a) {
           switch (AttrType(a)) {
             case NFTA_SET_ELEM_FLAGS: flags = Be32(a).value_or(0); break;
             case NFTA_SET_ELEM_KEY:
               if (sink) data(e.Key, a);
               break;
             case NFTA_SET_ELEM_KEY_END:
               if (sink) data(e.KeyEnd, a);
               break;
             case NFTA_SET_ELEM_EXPIRATION: e.Expiration = Be64(a); break;
             case NFTA_SET_ELEM_TIMEOUT: e.Timeout = Be64(a); break;
             case NFTA_SET_ELEM_EXPR:
               if (sink) ok = readExpr(a, e) && ok;
               break;
             case NFTA_SET_ELEM_EXPRESSIONS:
               if (!sink) break;
               ok = ForEachNested(a, [&](const nlattr* x) {
                      if (AttrType(x) == NFTA_LIST_ELEM) ok = readExpr(x, e) && ok;
                    }) && ok;
               break;
             default: break;
           }
         }) && ok;
    if (flags & NFT_SET_ELEM_INTERVAL_END) {
      if (sink) {
        lastEnd.assign(e.Key.begin(), e.Key.end());
        lastWasEnd = true;
      }
      return;
    }
    ++count;
    if (!sink) return;
    e.CatchAll = (flags & NFT_SET_ELEM_CATCHALL) != 0;
    if (lastWasEnd) e.PrevEnd = lastEnd;
    lastWasEnd = false;
    sink->Add(e);
  };
  ok = ForEachAttr(m.Payload.data() + sizeof(nfgenmsg), m.Payload.size() - sizeof(nfgenmsg), [&](const nlattr* a) {
         if (AttrType(a) == NFTA_SET_ELEM_LIST_ELEMENTS) ok = ForEachNested(a, element) && ok;
       }) && ok;
  if (!ok) return malformed("attribute length does not fit its message");
  return std::nullopt;
}

}  // namespace vantrel::nftables
