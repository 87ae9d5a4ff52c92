// Member attributes decoded from canned replies, the entry texts the ipset
// tool would print, and the statistics folded from them.

#include <linux/netfilter/ipset/ip_set.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/ipset_reply.h"
#include "src/metrics/member_stats.h"
#include "tests/metrics/netlink_builder.h"

namespace vantrel::metrics {
namespace {

using namespace vantrel::testing;


// The last byte is set, so the ipv6 net case below, with prefix 64, shows that host bits stay in
// the text: "2001:db8::1/64", not "2001:db8::/64".
const Bytes kV6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};  // 2001:db8::1

// A failed decode is recorded by EXPECT, and an empty entry is returned, so the caller goes on
// instead of reading an absent optional. An entry can point into the bytes it was decoded from, so
// the caller keeps `children` alive for as long as it reads such fields.
MemberEntry decode(const Bytes& children) {
  auto m = DecodeMember(children);
  EXPECT_TRUE(m.has_value());
  return m.value_or(MemberEntry{});
}

TEST(DecodeMemberTest, EntryTexts) {
  struct Case {
    std::string name;
    Bytes data;
    std::string text;
  };
  const Case cases[] = {
      {"ipv4", Ip4(IPSET_ATTR_IP, 0xc0000201), "192.0.2.1"},
      {"ipv6", Ip6(IPSET_ATTR_IP, kV6), "2001:db8::1"},
      {"net", Join({Ip4(IPSET_ATTR_IP, 0x0a000000), Attr(IPSET_ATTR_CIDR, Bytes{8})}), "10.0.0.0/8"},
      {"net as long as the address", Join({Ip4(IPSET_ATTR_IP, 0x0a000001), Attr(IPSET_ATTR_CIDR, Bytes{32})}),
       "10.0.0.1"},
      {"ipv6 net", Join({Ip6(IPSET_ATTR_IP, kV6), Attr(IPSET_ATTR_CIDR, Bytes{64})}), "2001:db8::1/64"},
      {"port alone (bitmap:port)", Be16(IPSET_ATTR_PORT, 8080), "8080"},
      {"ip,tcp port",
       Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be16(IPSET_ATTR_PORT, 443), Attr(IPSET_ATTR_PROTO, Bytes{6})}),
       "192.0.2.1,tcp:443"},
      {"protocol by number",
       Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be16(IPSET_ATTR_PORT, 0), Attr(IPSET_ATTR_PROTO, Bytes{250})}),
       "192.0.2.1,250:0"},
      {"icmp by name",
       Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be16(IPSET_ATTR_PORT, 8 << 8), Attr(IPSET_ATTR_PROTO, Bytes{1})}),
       "192.0.2.1,icmp:echo-request"},
      {"icmp without a name",
       Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be16(IPSET_ATTR_PORT, 200 << 8 | 1), Attr(IPSET_ATTR_PROTO, Bytes{1})}),
       "192.0.2.1,icmp:200/1"},
      {"icmpv6", Join({Ip6(IPSET_ATTR_IP, kV6), Be16(IPSET_ATTR_PORT, 128 << 8), Attr(IPSET_ATTR_PROTO, Bytes{58})}),
       "2001:db8::1,ipv6-icmp:echo-request"},
      {"ip,port,net",
       Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be16(IPSET_ATTR_PORT, 53), Attr(IPSET_ATTR_PROTO, Bytes{17}),
             Ip4(IPSET_ATTR_IP2, 0xc6336400), Attr(IPSET_ATTR_CIDR2, Bytes{24})}),
       "192.0.2.1,udp:53,198.51.100.0/24"},
      {"ip,mac", Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Attr(IPSET_ATTR_ETHER, Bytes{0x02, 0xab, 0xcd, 0, 0, 0x1f})}),
       "192.0.2.1,02:AB:CD:00:00:1F"},
      {"net,iface", Join({Ip4(IPSET_ATTR_IP, 0x0a000000), Attr(IPSET_ATTR_CIDR, Bytes{8}),
                          Attr(IPSET_ATTR_IFACE, Text("eth0"))}),
       "10.0.0.0/8,eth0"},
      {"net,physdev iface", Join({Ip4(IPSET_ATTR_IP, 0x0a000000), Attr(IPSET_ATTR_CIDR, Bytes{8}),
                                  Attr(IPSET_ATTR_IFACE, Text("br0")), Be32(IPSET_ATTR_CADT_FLAGS, IPSET_FLAG_PHYSDEV)}),
       "10.0.0.0/8,physdev:br0"},
      {"ip,mark", Join({Ip4(IPSET_ATTR_IP, 0xc0000201), Be32(IPSET_ATTR_MARK, 42)}), "192.0.2.1,0x0000002a"},
      {"list:set member", Attr(IPSET_ATTR_NAME, Text("inner")), "inner"},
      {"nomatch and options left out",
       Join({Ip4(IPSET_ATTR_IP, 0x0a000000), Attr(IPSET_ATTR_CIDR, Bytes{24}),
             Be32(IPSET_ATTR_CADT_FLAGS, IPSET_FLAG_NOMATCH), Be32(IPSET_ATTR_TIMEOUT, 5),
             Be64(IPSET_ATTR_PACKETS, 3), Attr(IPSET_ATTR_COMMENT, Text("x"))}),
       "10.0.0.0/24"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoded entry is a temporary, but `c.data` outlives it, so names and interfaces that
    // point into the bytes are still valid when the text is built.
    EXPECT_EQ(EntryText(decode(c.data)), c.text);
  }
}

TEST(DecodeMemberTest, Options) {
  // Kept alive beside the entry: its comment points into these bytes.
  const Bytes data = Join({Ip4(IPSET_ATTR_IP, 0x0a000000), Be32(IPSET_ATTR_TIMEOUT, 3600),
                           Be64(IPSET_ATTR_PACKETS, 0x100000002), Be64(IPSET_ATTR_BYTES, 1500),
                           Attr(IPSET_ATTR_COMMENT, Text("blocked by rule 7")),
                           Be64(IPSET_ATTR_SKBMARK, 0x10000000ffULL), Be32(IPSET_ATTR_SKBPRIO, 0x10002),
                           Be16(IPSET_ATTR_SKBQUEUE, 3), Be32(IPSET_ATTR_CADT_FLAGS, IPSET_FLAG_NOMATCH)});
  const MemberEntry m = decode(data);
  EXPECT_EQ(m.Timeout, 3600u);
  // The value needs more than 32 bits: a counter cut to its low half would read 2 here. The skb
  // mark below checks its upper half in the same way.
  EXPECT_EQ(m.Packets, 0x100000002u);
  EXPECT_EQ(m.Bytes, 1500u);
  EXPECT_EQ(m.Comment, "blocked by rule 7");
  EXPECT_EQ(m.SkbMark, 0x10000000ffULL);
  EXPECT_EQ(m.SkbPrio, 0x10002u);
  EXPECT_EQ(m.SkbQueue, 3u);
  // Both flags come from the one CADT flags attribute, which carries just the nomatch bit here, so
  // this pair shows that the bits are told apart.
  EXPECT_TRUE(m.Nomatch);
  EXPECT_FALSE(m.Physdev);

  // A value of the wrong width is left out, not misread; a length that
  // overruns its container fails.
  EXPECT_FALSE(decode(Attr(IPSET_ATTR_PACKETS, Bytes{1, 2, 3, 4})).Packets);
  Bytes lying = Be32(IPSET_ATTR_TIMEOUT, 1);
  // The first two bytes of a netlink attribute are its length in host byte order. The attribute is
  // 8 bytes long, 4 of header and 4 of value, and now claims at least 40.
  lying[0] = 40;
  EXPECT_FALSE(DecodeMember(lying));
}

// Builds 10.0.0.x with `packets` and 100 bytes for each packet. Just the low byte of `ip` is kept,
// so values above 255 would repeat earlier addresses.
MemberEntry counted(std::uint64_t packets, std::uint32_t ip) {
  return MemberEntry{.Ip = MemberAddress{.Bytes = {10, 0, 0, static_cast<std::uint8_t>(ip)}}, .Packets = packets,
                .Bytes = packets * 100};
}

TEST(MemberStatsTest, SumsAndExpiry) {
  MemberStats s;
  // The values sit on and just past the bounds: 60 belongs to the first bound and 61 to the
  // second, while 86401 lies beyond the last and is counted in none. A timeout of 0 marks a
  // permanent entry.
  for (std::uint32_t timeout : {1u, 60u, 61u, 300u, 2000u, 86400u, 86401u, 0u, 0u})
    s.Add(MemberEntry{.Timeout = timeout});
  s.Add(counted(5, 1));
  s.Add(counted(0, 2));
  s.Add(counted(7, 3));
  EXPECT_EQ(s.Packets(), 12u);
  EXPECT_EQ(s.Bytes(), 1200u);
  // The entry with 0 packets has counters but does not count as matched.
  EXPECT_EQ(s.Matched(), 2u);
  // Only the two explicit zeros count; the three entries added with no timeout at all are not
  // permanent ones.
  EXPECT_EQ(s.Permanent(), 2u);
  // Cumulative: each bound counts every timeout at or below it.
  const std::array<std::uint64_t, 6> want = {2, 4, 4, 5, 5, 6};
  // 1 and 60 give 2; 61 and 300 raise it to 4; nothing lies between 300 and 900; 2000 makes 5 at
  // 3600; 86400 makes 6 at the last bound.
  EXPECT_EQ(s.Expiring(), want);
  EXPECT_TRUE(s.Top().empty());  // no top entries asked for
}

TEST(MemberStatsTest, TopEntries) {
  MemberStats s(3);
  // Ties broken by text: "10.0.0.10" sorts before "10.0.0.2".
  for (std::uint32_t ip : {2u, 9u, 10u, 4u}) s.Add(counted(5, ip));
  s.Add(counted(1, 1));
  s.Add(counted(9, 200));
  s.Add(MemberEntry{.Ip = MemberAddress{.Bytes = {10, 0, 0, 99}}});  // no counters: never ranks
  const std::vector<TopEntry> want = {{"10.0.0.200", 9}, {"10.0.0.10", 5}, {"10.0.0.2", 5}};
  EXPECT_EQ(s.Top(), want);

  // Out-of-range sizes are clamped.
  MemberStats big(1000);
  // The size check needs at least as many distinct entries as the limit allows, so a limit above
  // 200 would need a longer loop, and one above 256 more than the last octet to vary.
  for (std::uint32_t ip = 0; ip < 200; ++ip) big.Add(counted(ip, ip));
  EXPECT_EQ(big.Top().size(), static_cast<std::size_t>(kMaxMemberStatsTop));
  MemberStats none(-4);
  none.Add(counted(1, 1));
  EXPECT_TRUE(none.Top().empty());
}

// Plain addresses and nets rank by a text written without a string: both
// roads must agree, at the edges of the octet table too.
TEST(MemberStatsTest, TopTextsOfAddressesAndNetsAreTheEntryTexts) {
  const std::vector<MemberEntry> members = {
      {.Ip = MemberAddress{.Bytes = {0, 0, 0, 0}}},
      {.Ip = MemberAddress{.Bytes = {255, 255, 255, 255}}, .Cidr = 32},
      {.Ip = MemberAddress{.Bytes = {10, 1, 2, 0}}, .Cidr = 24},
      {.Ip = MemberAddress{.Bytes = {1, 22, 133, 4}}, .Cidr = 8},
      {.Ip = MemberAddress{.Bytes = {192, 168, 100, 7}}, .Cidr = 0},
      {.Ip = MemberAddress{.Bytes = {100, 9, 99, 250}}, .Cidr = 31},
  };
  for (MemberEntry m : members) {
    // An entry without counters never ranks, so the copy gets a packet count to make it the single
    // top entry.
    m.Packets = 1;
    MemberStats s(1);
    s.Add(m);
    ASSERT_EQ(s.Top().size(), 1u);
    EXPECT_EQ(s.Top()[0].Text, EntryText(m));
  }
}

TEST(MemberStatsTest, TextsThatAreNotUtf8AreSkipped) {
  MemberStats s(2);
  // Has the highest count, yet must not use up one of the two places: both valid names still
  // appear.
  s.Add(MemberEntry{.Iface = "bad\xff", .Packets = 50});
  s.Add(MemberEntry{.Iface = "eth1", .Packets = 10});
  s.Add(MemberEntry{.Iface = "eth0", .Packets = 1});
  const std::vector<TopEntry> want = {{"eth1", 10}, {"eth0", 1}};
  EXPECT_EQ(s.Top(), want);
  EXPECT_EQ(s.SkippedTexts(), 1u);
  EXPECT_EQ(s.Packets(), 61u);  // still summed
}

// The parser folds the members of the sets asked for, over messages, and
// nothing for the others.
TEST(MemberStatsTest, ParserFeedsTheSetsAskedFor) {
  const Bytes header = Be32(IPSET_ATTR_CADT_FLAGS, IPSET_FLAG_WITH_COUNTERS);
  // Bytes are 60 for each packet, so the byte sum expected below follows from the packet sum.
  auto member = [](std::uint32_t ip, std::uint64_t packets) {
    return Join({Ip4(IPSET_ATTR_IP, ip), Be64(IPSET_ATTR_PACKETS, packets), Be64(IPSET_ATTR_BYTES, packets * 60)});
  };
  const Bytes reply = Join({
      Message(kListType, NLM_F_MULTI, kSeq, kPort,
              SetPayloadWith("watched", "hash:ip", header, {member(0x0a000001, 4), member(0x0a000002, 0)})),
      // The rest of the same set, in a message without a header.
      Message(kListType, NLM_F_MULTI, kSeq, kPort, SetPayloadWith("watched", "", {}, {member(0x0a000003, 6)})),
      Message(kListType, NLM_F_MULTI, kSeq, kPort, SetPayloadWith("other", "hash:ip", header, {member(1, 100)})),
      // Back after another set: folded into the same statistics.
      Message(kListType, NLM_F_MULTI, kSeq, kPort, SetPayloadWith("watched", "", {}, {member(0x0a000004, 1)})),
      Message(kListType, NLM_F_MULTI, kSeq, kPort, SetPayloadWith("empty", "hash:ip", header, {})),
      Done(kSeq, kPort),
  });
  // The predicate picks sets by name, here "watched" and "empty", and the 1 is the number of top
  // entries to keep for each.
  ReplyParser parser(kSeq, kPort, {[](std::string_view n) { return n != "other"; }, 1});
  ASSERT_EQ(parser.Feed(reply, 0), ReplyParser::Status::Done);
  auto sets = parser.Take();
  // One result for each set name, in order of first appearance, although "watched" is spread over
  // three messages.
  ASSERT_EQ(sets.size(), 3u);
  EXPECT_EQ(sets[0].Entries, 4u);
  ASSERT_TRUE(sets[0].Header && sets[0].Stats);
  EXPECT_TRUE(sets[0].Header->Counters);
  // 4 + 0 + 6 from the first two messages and 1 from the one after "other" make 11, and 660 bytes
  // at 60 each. Three of the four members have moved packets.
  EXPECT_EQ(sets[0].Stats->Packets(), 11u);
  EXPECT_EQ(sets[0].Stats->Bytes(), 660u);
  EXPECT_EQ(sets[0].Stats->Matched(), 3u);
  EXPECT_EQ(sets[0].Stats->Top(), (std::vector<TopEntry>{{"10.0.0.3", 6}}));
  EXPECT_EQ(sets[1].Name, "other");
  EXPECT_FALSE(sets[1].Stats);
  ASSERT_TRUE(sets[2].Stats);  // asked for and empty: zeros, not nothing
  EXPECT_EQ(sets[2].Stats->Packets(), 0u);

  // A member whose inner length lies fails the reply when its set is asked for.
  Bytes bad = member(0x0a000001, 4);
  // The first attribute now claims far more bytes than the member holds.
  bad[0] = 200;
  const Bytes badReply =
      Message(kListType, NLM_F_MULTI, kSeq, kPort, SetPayloadWith("watched", "hash:ip", header, {bad}));
  ReplyParser strict(kSeq, kPort, {[](std::string_view) { return true; }, 0});
  EXPECT_EQ(strict.Feed(badReply, 0), ReplyParser::Status::Failed);
  // With no set asked for, members are counted without being decoded, so the bad length goes
  // unnoticed. The status is Continue because the reply has no closing Done message.
  ReplyParser counting(kSeq, kPort);
  EXPECT_EQ(counting.Feed(badReply, 0), ReplyParser::Status::Continue);
}

}  // namespace
}  // namespace vantrel::metrics
