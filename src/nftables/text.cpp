// How nft writes what the kernel sends: family and type names, a set's
// typeof expression from its user data, its flags, and an element's key.

#include "src/nftables/reply.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vantrel::nftables {
namespace {

// nft's data type ids.
constexpr std::uint32_t kIPv4 = 7, kIPv6 = 8, kEther = 9, kProto = 12, kService = 13, kMark = 19, kIfname = 41;
// A concatenation packs one 6-bit type id per field.
constexpr unsigned kTypeBits = 6;

// nft's user data: a run of { type u8, length u8, value } items.
template <typename F>
bool forEachUdata(std::span<const std::uint8_t> data, F&& f) {
  // An item fills 2 + length bytes: 03 02 aa bb is type 3 with a two-byte value and moves i to 4.
  // A lone byte left at the end, or a length past it, gives false, but f has by then seen the
  // items before, so a caller that needs the whole run must check the result.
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
// Item types start over at each level: inside DATA, 0 and 1 are no longer these two but a
// payload's description and field, or 0 a meta key.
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
    // A payload needs both numbers, a meta only its key; a missing or unlisted one gives an empty
    // string, the sign for unknown.
    return b ? std::string(payloadName(*a, *b)) : std::string();
  }
  // Only the outermost level may be a concatenation: a nested one renders empty, which bounds the
  // recursion at one step and discards the whole expression.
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
      // After the sort the types must run 0, 1, 2 with no gap or repeat: 0, 1, 1 fails at i = 2.
      // One unknown field drops the whole text, so that a partial expression is never shown.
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
  // A plain type stays as it is, even 0, so the result is never empty. A concatenation holds its
  // last field in the low bits: ipv4_addr . inet_service is (7 << 6) | 13 = 461, which the loop
  // takes apart as 13, 7 and the reversal puts right.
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
  // Longer values pass, and only the type's own bytes at the front are read; shorter ones would be
  // read past their end.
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
      // A mark is taken in host order, unlike a port, and copied because the key may not be
      // aligned for it.
      std::memcpy(&m, v.data(), 4);
      fmt::format_to(std::back_inserter(out), "0x{:08x}", m);
      return true;
    }
    case kIfname: {
      std::string_view name(reinterpret_cast<const char*>(v.data()), 16);
      // A name filling all 16 bytes has no zero; find then gives npos and substr keeps the whole.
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
  // Going back through FamilyName keeps the names in one place; an empty name matches none.
  for (std::uint8_t f : {NFPROTO_IPV4, NFPROTO_IPV6, NFPROTO_INET, NFPROTO_ARP, NFPROTO_BRIDGE, NFPROTO_NETDEV})
    if (FamilyName(f) == name) return f;
  return std::nullopt;
}

std::string TypeofFromUserData(std::span<const std::uint8_t> userData) {
  std::string out;
  // The first typeof item that renders to something wins; one that renders empty leaves the place
  // to a later one.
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
  // Bits without a name here are left out; interval and timeout together give "interval,timeout".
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
  // out may already hold other text, so a fallback to hex cuts back to here and not to empty.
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
    // ranged has a non-empty KeyEnd, so the inner call skips this branch; the span points at the
    // local end, which lives until that call returns.
    Element ranged = e;
    ranged.KeyEnd = std::span<const std::uint8_t>(end.data(), n);
    AppendElementText(set, ranged, out);
    return;
  }
  std::size_t offset = 0;
  for (std::size_t f = 0; f < types.size(); ++f) {
    const std::uint32_t type = types[f];
    std::size_t len = typeLen(type);
    // A length from the kernel goes before the table's.
    if (f < set.FieldLens.size()) len = set.FieldLens[f];
    // Fields start at multiples of 4: an ethernet address of 6 bytes takes 8, so the field after
    // it starts at offset 8.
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
        // Only addresses are written as prefixes; a port range stays "1024-2047" even where it
        // would be one.
        const auto prefix = (type == kIPv4 || type == kIPv6) ? prefixOf(from, to) : std::nullopt;
        if (prefix) {
          fmt::format_to(std::back_inserter(out), "/{}", *prefix);
        } else {
          out += '-';
          // The same type and length were just written for from, so the result needs no check.
          appendField(type, to, out);
        }
      }
    }
    offset += padded;
  }
}
}  // namespace vantrel::nftables
