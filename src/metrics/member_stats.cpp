#include "src/metrics/member_stats.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "lib/base/quote.h"

namespace vantrel::metrics {
namespace {

void appendNumber(std::string& out, std::uint64_t v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

// "0" to "255", each padded to four bytes: an octet's text is one copy.
constexpr auto kOctets = [] {
  std::array<std::array<char, 4>, 256> t{};
  for (int v = 0; v < 256; ++v) {
    int n = 0;
    if (v >= 100) t[v][n++] = static_cast<char>('0' + v / 100);
    if (v >= 10) t[v][n++] = static_cast<char>('0' + v / 10 % 10);
    t[v][n++] = static_cast<char>('0' + v % 10);
    t[v][3] = static_cast<char>(n);
  }
  return t;
}();

// "255.255.255.255/32", and room for the last copy's padding.
constexpr std::size_t kQuadBuffer = sizeof "255.255.255.255/32" + 3;

// An IPv4 address and its prefix (left out when as long as the address, as
// the tool does) from the table; returns the length written.
std::size_t writeQuad(const MemberAddress& a, std::optional<std::uint8_t> cidr, char (&out)[kQuadBuffer]) {
  std::size_t n = 0;
  auto octet = [&](std::uint8_t v) {
    std::memcpy(out + n, kOctets[v].data(), 3);
    n += static_cast<std::size_t>(kOctets[v][3]);
  };
  for (int i = 0; i < 4; ++i) {
    if (i) out[n++] = '.';
    octet(a.Bytes[i]);
  }
  if (cidr && *cidr != 32) {
    out[n++] = '/';
    octet(*cidr);
  }
  return n;
}

void appendAddress(std::string& out, const MemberAddress& a, std::optional<std::uint8_t> cidr) {
  if (!a.V6) {
    char buf[kQuadBuffer];
    out.append(buf, writeQuad(a, cidr, buf));
    return;
  }
  char buf[INET6_ADDRSTRLEN];
  if (::inet_ntop(AF_INET6, a.Bytes.data(), buf, sizeof buf)) out += buf;
  // The tool leaves out a prefix as long as the address.
  if (cidr && *cidr != 128) {
    out += '/';
    appendNumber(out, *cidr);
  }
}

// True for a member that is an IPv4 address or net and nothing else, whose
// text writeQuad alone gives (AppendEntryText writes nothing more for it).
bool plainQuad(const MemberEntry& m) {
  return m.Ip && !m.Ip->V6 && !m.Port && !m.Proto && !m.Ip2 && !m.Ether && m.Iface.empty() && !m.Mark &&
         m.Name.empty();
}

// The names the system's protocol table (netbase) gives, which is what the
// ipset tool prints; a protocol it does not name is printed as its number.
std::string_view protocolName(std::uint8_t proto) {
  switch (proto) {
    case 0: return "ip";
    case 1: return "icmp";
    case 2: return "igmp";
    case 3: return "ggp";
    case 4: return "ipencap";
    case 5: return "st";
    case 6: return "tcp";
    case 8: return "egp";
    case 9: return "igp";
    case 12: return "pup";
    case 17: return "udp";
    case 20: return "hmp";
    case 22: return "xns-idp";
    case 27: return "rdp";
    case 29: return "iso-tp4";
    case 33: return "dccp";
    case 36: return "xtp";
    case 37: return "ddp";
    case 38: return "idpr-cmtp";
    case 41: return "ipv6";
    case 43: return "ipv6-route";
    case 44: return "ipv6-frag";
    case 45: return "idrp";
    case 46: return "rsvp";
    case 47: return "gre";
    case 50: return "esp";
    case 51: return "ah";
    case 57: return "skip";
    case 58: return "ipv6-icmp";
    case 59: return "ipv6-nonxt";
    case 60: return "ipv6-opts";
    case 73: return "rspf";
    case 81: return "vmtp";
    case 88: return "eigrp";
    case 89: return "ospf";
    case 93: return "ax.25";
    case 94: return "ipip";
    case 97: return "etherip";
    case 98: return "encap";
    case 103: return "pim";
    case 108: return "ipcomp";
    case 112: return "vrrp";
    case 115: return "l2tp";
    case 124: return "isis";
    case 132: return "sctp";
    case 133: return "fc";
    case 135: return "mobility-header";
    case 136: return "udplite";
    case 137: return "mpls-in-ip";
    case 138: return "manet";
    case 139: return "hip";
    case 140: return "shim6";
    case 141: return "wesp";
    case 142: return "rohc";
    case 143: return "ethernet";
    default: return {};
  }
}

struct IcmpName {
  std::uint8_t Type;
  std::uint8_t Code;
  std::string_view Name;
};

// The ICMP types and codes the ipset tool prints by name.
constexpr IcmpName kIcmp4Names[] = {
    {0, 0, "echo-reply"},
    {3, 0, "network-unreachable"},
    {3, 1, "host-unreachable"},
    {3, 2, "protocol-unreachable"},
    {3, 3, "port-unreachable"},
    {3, 4, "fragmentation-needed"},
    {3, 5, "source-route-failed"},
    {3, 6, "network-unknown"},
    {3, 7, "host-unknown"},
    {3, 9, "network-prohibited"},
    {3, 10, "host-prohibited"},
    {3, 11, "TOS-network-unreachable"},
    {3, 12, "TOS-host-unreachable"},
    {3, 13, "communication-prohibited"},
    {3, 14, "host-precedence-violation"},
    {3, 15, "precedence-cutoff"},
    {4, 0, "source-quench"},
    {5, 0, "network-redirect"},
    {5, 1, "host-redirect"},
    {5, 2, "TOS-network-redirect"},
    {5, 3, "TOS-host-redirect"},
    {8, 0, "echo-request"},
    {9, 0, "router-advertisement"},
    {10, 0, "router-solicitation"},
    {11, 0, "ttl-zero-during-transit"},
    {11, 1, "ttl-zero-during-reassembly"},
    {12, 0, "ip-header-bad"},
    {12, 1, "required-option-missing"},
    {13, 0, "timestamp-request"},
    {14, 0, "timestamp-reply"},
    {17, 0, "address-mask-request"},
    {18, 0, "address-mask-reply"},
};
constexpr IcmpName kIcmp6Names[] = {
    {1, 0, "no-route"},
    {1, 1, "communication-prohibited"},
    {1, 3, "address-unreachable"},
    {1, 4, "port-unreachable"},
    {2, 0, "packet-too-big"},
    {3, 0, "ttl-zero-during-transit"},
    {3, 1, "ttl-zero-during-reassembly"},
    {4, 0, "bad-header"},
    {4, 1, "unknown-header-type"},
    {4, 2, "unknown-option"},
    {128, 0, "echo-request"},
    {129, 0, "echo-reply"},
    {133, 0, "router-solicitation"},
    {134, 0, "router-advertisement"},
    {135, 0, "neighbour-solicitation"},
    {136, 0, "neighbour-advertisement"},
    {137, 0, "redirect"},
};

template <std::size_t N>
std::string_view icmpName(const IcmpName (&table)[N], std::uint16_t port) {
  const auto type = static_cast<std::uint8_t>(port >> 8);
  const auto code = static_cast<std::uint8_t>(port & 0xff);
  for (const IcmpName& n : table)
    if (n.Type == type && n.Code == code) return n.Name;
  return {};
}

void appendPort(std::string& out, const MemberEntry& m) {
  const std::uint16_t port = m.Port.value_or(0);
  if (!m.Proto) {
    appendNumber(out, port);
    return;
  }
  const std::string_view name = protocolName(*m.Proto);
  if (name.empty()) {
    appendNumber(out, *m.Proto);
  } else {
    out += name;
  }
  out += ':';
  if (*m.Proto == 1 || *m.Proto == 58) {
    // The port carries type << 8 | code.
    const std::string_view icmp = *m.Proto == 1 ? icmpName(kIcmp4Names, port) : icmpName(kIcmp6Names, port);
    if (!icmp.empty()) {
      out += icmp;
    } else {
      appendNumber(out, port >> 8);
      out += '/';
      appendNumber(out, port & 0xff);
    }
    return;
  }
  appendNumber(out, port);
}

void appendEther(std::string& out, const std::array<std::uint8_t, 6>& mac) {
  constexpr char kHex[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < mac.size(); ++i) {
    if (i) out += ':';
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
}

// Weaker: fewer packets, or as many and a later text.
bool weaker(const TopEntry& a, const TopEntry& b) {
  if (a.Packets != b.Packets) return a.Packets < b.Packets;
  return a.Text > b.Text;
}
// The heap's comparator puts the weakest at the front.
bool heapOrder(const TopEntry& a, const TopEntry& b) { return weaker(b, a); }

}  // namespace

void AppendEntryText(const MemberEntry& m, std::string& out) {
  if (!m.Name.empty()) {
    out += m.Name;
    return;
  }
  bool first = true;
  auto sep = [&] {
    if (!first) out += ',';
    first = false;
  };
  if (m.Ip) {
    sep();
    appendAddress(out, *m.Ip, m.Cidr);
  }
  if (m.Port || m.Proto) {
    sep();
    appendPort(out, m);
  }
  if (m.Ip2) {
    sep();
    appendAddress(out, *m.Ip2, m.Cidr2);
  }
  if (m.Ether) {
    sep();
    appendEther(out, *m.Ether);
  }
  if (!m.Iface.empty()) {
    sep();
    if (m.Physdev) out += "physdev:";
    out += m.Iface;
  }
  if (m.Mark) {
    sep();
    constexpr char kHex[] = "0123456789abcdef";
    out += "0x";
    for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(*m.Mark >> shift) & 15];
  }
}

std::string EntryText(const MemberEntry& m) {
  std::string out;
  AppendEntryText(m, out);
  return out;
}

void MemberStats::Add(const MemberEntry& m) {
  if (m.Packets) {
    packets += *m.Packets;
    if (*m.Packets > 0) ++matched;
  }
  if (m.Bytes) bytes += *m.Bytes;
  if (m.Timeout) {
    if (*m.Timeout == 0) {
      ++permanent;
    } else {
      for (std::size_t i = 0; i < kExpiryBounds.size(); ++i)
        if (*m.Timeout <= kExpiryBounds[i]) ++expiring[i];
    }
  }
  if (m.Packets && top.MayRank(*m.Packets)) offer(m);
}

void MemberStats::offer(const MemberEntry& m) {
  const std::uint64_t entryPackets = *m.Packets;
  // The commonest member of a blocklist skips the string: when counters tie,
  // as they all do on a set no packet has reached, every member writes its
  // text to rank.
  if (plainQuad(m)) {
    char quad[kQuadBuffer];
    top.Offer(entryPackets, std::string_view(quad, writeQuad(*m.Ip, m.Cidr, quad)));
    return;
  }
  scratch.clear();
  AppendEntryText(m, scratch);
  top.Offer(entryPackets, scratch);
}

void TopByPackets::Offer(std::uint64_t packets, std::string_view text) {
  if (n == 0) return;
  if (heap.size() == static_cast<std::size_t>(n)) {
    const TopEntry& weakest = heap.front();
    if (packets < weakest.Packets || (packets == weakest.Packets && text >= weakest.Text)) return;
  }
  // Such a text cannot be a label value; the entry after it ranks instead.
  if (!ValidUtf8(text)) {
    ++skippedTexts;
    return;
  }
  if (heap.size() == static_cast<std::size_t>(n)) {
    std::pop_heap(heap.begin(), heap.end(), heapOrder);
    heap.back().Packets = packets;
    heap.back().Text.assign(text);
  } else {
    heap.push_back(TopEntry{std::string(text), packets});
  }
  std::push_heap(heap.begin(), heap.end(), heapOrder);
}

std::vector<TopEntry> TopByPackets::Sorted() const {
  std::vector<TopEntry> out = heap;
  std::sort(out.begin(), out.end(), [](const TopEntry& a, const TopEntry& b) { return weaker(b, a); });
  return out;
}

}  // namespace vantrel::metrics
