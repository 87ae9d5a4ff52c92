/*
 * Feeds hand-built netlink replies to ReplyParser and checks the status, sets, headers and error
 * texts that come out, without opening a socket. The builder functions lay out messages with the
 * same sequence number and port the parser is constructed with, so a case changes just the value
 * it wants rejected or skipped. Most reply tests go through feedAll, which runs datagrams in order
 * through one parser and gathers its results; tests that need the raw status or the full header
 * call Feed and Take themselves. The request bytes, MaxElements and ListAlone are checked
 * directly, the last two from tables.
 */
#include <linux/netfilter/ipset/ip_set.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/ipset_list.h"
#include "tests/metrics/netlink_builder.h"

namespace vantrel::metrics {
namespace {

using testing::Bytes;
using testing::Done;
using testing::ErrorMessage;
using testing::Join;
using testing::SetMessage;
using Status = ReplyParser::Status;


// The expected bytes are written for a little-endian host, because netlink headers use host byte
// order: the sequence number 0x01020304 appears as 4, 3, 2, 1.
TEST(BuildListRequestTest, Bytes) {
  // 16 bytes of message header, 4 of nfgenmsg and one attribute make 28. The attribute's own
  // length says 5 (4 of header, 1 of value); the 3 padding bytes count in the message length but
  // not in the attribute's.
  const std::uint8_t want[28] = {
      28, 0, 0, 0,           // length
      0x07, 0x06,            // NFNL_SUBSYS_IPSET << 8 | IPSET_CMD_LIST
      0x05, 0x03,            // NLM_F_REQUEST | NLM_F_ACK | NLM_F_DUMP
      0x04, 0x03, 0x02, 0x01,  // sequence number
      0, 0, 0, 0,            // port id
      16, 0, 0, 0,           // AF_NETLINK, NFNETLINK_V0, res_id
      5, 0, 1, 0, 6,         // IPSET_ATTR_PROTOCOL = 6
      0, 0, 0};
  auto got = BuildListRequest(0x01020304);
  // Must abort on a size mismatch, since the memcmp below reads 28 bytes from the result.
  ASSERT_EQ(got.size(), sizeof want);
  EXPECT_EQ(std::memcmp(got.data(), want, sizeof want), 0);
}

// Sender is the netlink port id the datagram came from. The kernel's is 0, hence the default.
struct Datagram {
  Bytes Data;
  std::uint32_t Sender = 0;
};

// What one run of feedAll leaves behind. Failure stays default-constructed unless the status is
// Failed.
struct Result {
  Status St;
  std::vector<SetCount> Sets;
  bool Interrupted;
  Error Failure;
};

// The status returned is that of the last Feed, and an empty list gives Continue. The loop does
// not stop at Done or Failed, so a datagram placed after the one that ends the dump would still be
// fed and could change the result. The braces evaluate left to right, so Interrupted is read after
// Take and has to survive it.
Result feedAll(const std::vector<Datagram>& datagrams) {
  ReplyParser parser(kSeq, kPort);
  Status st = Status::Continue;
  for (const Datagram& d : datagrams) st = parser.Feed(d.Data, d.Sender);
  Error failure = st == Status::Failed ? parser.Failure() : Error{};
  return {st, Counts(parser.Take()), parser.Interrupted(), failure};
}

TEST(ReplyParserTest, Replies) {
  struct Case {
    std::string name;
    std::vector<Datagram> datagrams;
    Status want;
    std::vector<SetCount> sets;  // checked when Done
    // The positive code. The kernel sends it negated, so -EPERM on the wire is expected as EPERM;
    // 0 is for failures the parser finds itself, such as a wrong sequence number.
    int errnoWant = 0;           // checked when Failed
    bool interrupted = false;
  };
  // A foreign port and a wrong sequence number are treated differently: the first message is
  // skipped, and its DONE does not end the dump, while the second fails the reply. The set spread
  // over three datagrams adds up as 3 + 4 + 5 + 1 = 13 and keeps its place before "small". Without
  // NLM_F_MULTI the first data message is the whole answer, so "b" behind it must not show up.
  const Case cases[] = {
      {"done ends the dump",
       {{Join({SetMessage("a", 3, kSeq, kPort), SetMessage("b", 0, kSeq, kPort), Done(kSeq, kPort)})}},
       Status::Done,
       {{"a", 3}, {"b", 0}}},
      {"done without payload",
       {{Join({SetMessage("a", 1, kSeq, kPort), testing::Message(NLMSG_DONE, NLM_F_MULTI, kSeq, kPort, {})})}},
       Status::Done,
       {{"a", 1}}},
      {"error code 0 ends the dump",
       {{Join({SetMessage("a", 2, kSeq, kPort), ErrorMessage(0, kSeq, kPort)})}},
       Status::Done,
       {{"a", 2}}},
      {"kernel error", {{ErrorMessage(-EPERM, kSeq, kPort)}}, Status::Failed, {}, EPERM},
      {"ipset error", {{ErrorMessage(-IPSET_ERR_PROTOCOL, kSeq, kPort)}}, Status::Failed, {}, IPSET_ERR_PROTOCOL},
      {"done with an error code", {{Done(kSeq, kPort, -ENOBUFS)}}, Status::Failed, {}, ENOBUFS},
      {"error message too short for its code",
       {{testing::Message(NLMSG_ERROR, 0, kSeq, kPort, Bytes{0xff, 0xff})}},
       Status::Failed},
      {"wrong sequence number",
       {{Join({SetMessage("a", 1, kSeq + 1, kPort), Done(kSeq + 1, kPort)})}},
       Status::Failed},
      {"sender other than the kernel", {{Join({SetMessage("a", 1, kSeq, kPort), Done(kSeq, kPort)}), 99}},
       Status::Failed},
      {"message for a foreign port is skipped",
       {{Join({SetMessage("x", 5, kSeq, kPort + 1), SetMessage("a", 1, kSeq, kPort), Done(kSeq + 0, kPort + 1),
               Done(kSeq, kPort)})}},
       Status::Done,
       {{"a", 1}}},
      {"data message without NLM_F_MULTI ends the dump",
       {{Join({SetMessage("a", 2, kSeq, kPort, 0), SetMessage("b", 1, kSeq, kPort)})}},
       Status::Done,
       {{"a", 2}}},
      {"one set over several messages and datagrams is summed",
       {{Join({SetMessage("big", 3, kSeq, kPort), SetMessage("big", 4, kSeq, kPort)})},
        {Join({SetMessage("big", 5, kSeq, kPort), SetMessage("small", 1, kSeq, kPort)})},
        {Join({SetMessage("big", 1, kSeq, kPort), Done(kSeq, kPort)})}},
       Status::Done,
       {{"big", 13}, {"small", 1}}},
      {"interrupted dump",
       {{Join({SetMessage("a", 1, kSeq, kPort, NLM_F_MULTI | NLM_F_DUMP_INTR), Done(kSeq, kPort)})}},
       Status::Done,
       {{"a", 1}},
       0,
       true},
      {"no done yet", {{SetMessage("a", 1, kSeq, kPort)}}, Status::Continue, {{"a", 1}}},
      {"noop is no set", {{Join({testing::Message(NLMSG_NOOP, 0, kSeq, kPort, {}), Done(kSeq, kPort)})}},
       Status::Done, {}},
      {"overrun", {{testing::Message(NLMSG_OVERRUN, 0, kSeq, kPort, {})}}, Status::Failed},
      {"data message without a set name",
       {{testing::Message(testing::kListType, NLM_F_MULTI, kSeq, kPort, Bytes{2, 0, 0, 0})}},
       Status::Failed},
      {"data message shorter than nfgenmsg",
       {{testing::Message(testing::kListType, NLM_F_MULTI, kSeq, kPort, Bytes{2, 0})}},
       Status::Failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = feedAll(c.datagrams);
    // A wrong status ends the whole test, not just this case, as the checks below read different
    // fields depending on it.
    ASSERT_EQ(r.St, c.want);
    // Continue takes this branch too, so "no done yet" also shows that sets already parsed can be
    // taken before the dump has ended.
    if (c.want != Status::Failed) {
      EXPECT_EQ(r.Sets, c.sets);
      EXPECT_EQ(r.Interrupted, c.interrupted);
    } else {
      EXPECT_FALSE(r.Failure.Message.empty());
      EXPECT_EQ(r.Failure.Errno, c.errnoWant);
    }
  }
}

TEST(ReplyParserTest, MembersAndName) {
  using namespace testing;
  // The name ends at its NUL; only DATA containers directly inside ADT are
  // members, whatever they hold; the set's own header data is none.
  Bytes adt = Join({Member(1), Nest(IPSET_ATTR_DATA, Nest(IPSET_ATTR_IP, Bytes{})),
                    Nest(IPSET_ATTR_DATA, Bytes{}), Attr(IPSET_ATTR_LINENO, Bytes{1, 0, 0, 0}),
                    Attr(IPSET_ATTR_DATA, Bytes{})});  // not nested: no member
  // No terminator at the end and two bytes after the NUL: the name has to come out as "set", not
  // as all six bytes.
  Bytes name{'s', 'e', 't', 0, 'x', 'y'};
  // Two ADT containers in one message, whose members add up. The element count of 9 in the header
  // data differs from the real number, so using it would show.
  Bytes payload = Join({Bytes{2, 0, 0, 0}, Attr(IPSET_ATTR_SETNAME, name),
                        Nest(IPSET_ATTR_DATA, Attr(IPSET_ATTR_ELEMENTS, Bytes{9, 0, 0, 0})), Nest(IPSET_ATTR_ADT, adt),
                        Nest(IPSET_ATTR_ADT, Member(2))});
  auto r = feedAll({{Join({Message(kListType, NLM_F_MULTI, kSeq, kPort, payload), Done(kSeq, kPort)})}});
  ASSERT_EQ(r.St, Status::Done);
  // Three nested DATA containers in the first ADT, two of them without an address, plus one in the
  // second make 4. LINENO and the DATA without the nested flag add nothing.
  EXPECT_EQ(r.Sets, (std::vector<SetCount>{{"set", 4}}));
}

// A name that comes back after other sets is summed into its first record,
// however many sets lie between.
TEST(ReplyParserTest, NameThatComesBackLater) {
  Bytes datagram;
  std::vector<SetCount> want;
  for (int i = 0; i < 100; ++i) {
    datagram = testing::Join({datagram, SetMessage("s" + std::to_string(i), 1, kSeq, kPort)});
    want.push_back({"s" + std::to_string(i), 1});
  }
  // "s0" and "s77" return after all 100 sets were seen: 1 + 2 = 3 and 1 + 5 = 6. The expected
  // vector keeps its order, so neither may move to the end or appear twice.
  datagram = testing::Join({datagram, SetMessage("s0", 2, kSeq, kPort), SetMessage("s77", 5, kSeq, kPort),
                            Done(kSeq, kPort)});
  want[0].Entries = 3;
  want[77].Entries = 6;
  auto r = feedAll({{datagram}});
  ASSERT_EQ(r.St, Status::Done);
  EXPECT_EQ(r.Sets, want);
}

// Three sources of text: an ipset code, a system errno, and a code for which the test asks no more
// than that its number appears. Substrings are compared, so the wording around them may change.
TEST(ReplyParserTest, ErrorTexts) {
  auto r = feedAll({{ErrorMessage(-IPSET_ERR_PROTOCOL, kSeq, kPort)}});
  EXPECT_NE(r.Failure.Message.find("ipset protocol error"), std::string::npos) << r.Failure.Message;
  r = feedAll({{ErrorMessage(-EPERM, kSeq, kPort)}});
  EXPECT_NE(r.Failure.Message.find("operation not permitted"), std::string::npos) << r.Failure.Message;
  r = feedAll({{ErrorMessage(-4400, kSeq, kPort)}});
  EXPECT_NE(r.Failure.Message.find("4400"), std::string::npos) << r.Failure.Message;
}

// Lengths that lie about what follows fail the reply; nothing is read past
// the datagram (the sanitizer build catches any read that would be).
TEST(ReplyParserTest, LyingLengthsFail) {
  using namespace testing;
  // Overwrites the 16-bit length at the start of an attribute. Takes the datagram by value, so
  // `good` stays intact for the next case.
  auto withLength = [](Bytes b, std::size_t at, std::uint16_t len) {
    std::memcpy(b.data() + at, &len, 2);
    return b;
  };
  const Bytes good = SetMessage("abc", 2, kSeq, kPort);
  // Offsets in `good`: message header 16, nfgenmsg 4, PROTOCOL attr 8, then SETNAME.
  const std::size_t setName = 28;
  // ADT is the last attribute: its header and two members of 16 bytes.
  const std::size_t adt = good.size() - (4 + 2 * 16);
  // Guards the offset computed above: if the builder's layout changes, the cases below would
  // damage some other bytes. Here `good` has 112 bytes and ADT starts at 76. The byte compared is
  // the low half of the type, which leaves out the nested flag in the high half.
  ASSERT_EQ(good[adt + 2], IPSET_ATTR_ADT);
  struct Case {
    std::string name;
    Bytes datagram;
  };
  Bytes msgTooLong = good;
  std::uint32_t len = static_cast<std::uint32_t>(good.size() + 4);
  std::memcpy(msgTooLong.data(), &len, 4);
  Bytes msgTooShort = good;
  len = 8;
  std::memcpy(msgTooShort.data(), &len, 4);
  // A message that carries no set, its length negative as a signed int: the
  // walk must not jump by it to the next message.
  Bytes msgHuge = Join({testing::Message(NLMSG_NOOP, 0, kSeq, kPort, Bytes(8)), good});
  // The message's true length is 24, or 0x18; filling the top byte makes it huge as unsigned and
  // negative as signed. It is a NOOP, so the failure has to come from walking the messages and not
  // from reading attributes.
  len = 0xff000018u;
  std::memcpy(msgHuge.data(), &len, 4);
  Bytes trailing = good;
  trailing.resize(trailing.size() + 8);
  // The attribute lengths break a bound on each level: SETNAME claims 200 bytes with 84 left in
  // the message, ADT claims 60 of the 36 left, and the first member claims 40 inside a container
  // that holds 32.
  const Case cases[] = {
      {"message longer than the datagram", msgTooLong},
      {"message shorter than its header", msgTooShort},
      {"message length of 2^31 or more", msgHuge},
      {"bytes after the last message too few for a header", trailing},
      {"attribute longer than its message", withLength(good, setName, 200)},
      {"attribute shorter than its header", withLength(good, setName, 2)},
      {"container longer than its message", withLength(good, adt, 60)},
      {"member longer than its container", withLength(good, adt + 4, 40)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With a valid DONE behind the damage, a parser that stepped over the bad length could end in
    // Done, which the status check would catch.
    auto r = feedAll({{Join({c.datagram, Done(kSeq, kPort)})}});
    EXPECT_EQ(r.St, Status::Failed);
    EXPECT_NE(r.Failure.Message.find("malformed"), std::string::npos) << r.Failure.Message;
  }
}

// Every cut of a good datagram either fails or still waits for more; it
// never counts a member twice or ends the dump early.
TEST(ReplyParserTest, TruncatedDatagrams) {
  const Bytes good = Join({SetMessage("a", 3, kSeq, kPort), SetMessage("b", 2, kSeq, kPort), Done(kSeq, kPort)});
  const std::size_t a = SetMessage("a", 3, kSeq, kPort).size();
  const std::size_t b = SetMessage("b", 2, kSeq, kPort).size();
  // The lengths are 128 for "a", 112 for "b" and 20 for DONE, 260 in all. Cuts at 0, 128 and 240
  // leave whole messages without a DONE and give Continue; the other cuts split a message and must
  // fail. The uncut datagram is left out, as it would be Done.
  for (std::size_t n = 0; n < good.size(); ++n) {
    SCOPED_TRACE(n);
    Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));  // exact size, for the sanitizer
    ReplyParser parser(kSeq, kPort);
    Status st = parser.Feed(cut, 0);
    if (n == 0 || n == a || n == a + b) {
      EXPECT_EQ(st, Status::Continue);
    } else {
      EXPECT_EQ(st, Status::Failed);
    }
  }
}


// Shifts make the result big-endian on any host, unlike the builder's Put32, which copies host
// order: 0x0a00ffff becomes 0a 00 ff ff. The explicit casts are needed because braces reject
// narrowing.
Bytes be32(std::uint32_t v) { return {Bytes::value_type(v >> 24), Bytes::value_type(v >> 16), Bytes::value_type(v >> 8), Bytes::value_type(v)}; }
Bytes be16(std::uint16_t v) { return {Bytes::value_type(v >> 8), Bytes::value_type(v)}; }

// A header-only message as the kernel sends it: name, type, family,
// revision and the set's DATA container.
Bytes headerMessage(std::string_view name, std::string_view type, const Bytes& data, std::uint16_t flags = NLM_F_MULTI) {
  using namespace testing;
  // There is no ADT container, so a set from this message alone counts 0 entries. Revision 3 and
  // family 2 are the values the Headers test expects back.
  return Message(kListType, flags, kSeq, kPort,
                 Join({Bytes{2, 0, 0, 0}, Attr(IPSET_ATTR_PROTOCOL, Bytes{6}), Attr(IPSET_ATTR_SETNAME, Text(name)),
                       Attr(IPSET_ATTR_TYPENAME, Text(type)), Attr(IPSET_ATTR_REVISION, Bytes{3}),
                       Attr(IPSET_ATTR_FAMILY, Bytes{2}), Nest(IPSET_ATTR_DATA, data)}));
}

Bytes u32(std::uint16_t type, std::uint32_t v) { return testing::Attr(type | NLA_F_NET_BYTEORDER, be32(v)); }
// Addresses sit one level deeper than numbers: the IP or IP_TO attribute is a container around the
// IPv4 attribute.
Bytes ipv4(std::uint16_t type, std::uint32_t v) {
  return testing::Nest(type, testing::Attr(IPSET_ATTR_IPADDR_IPV4 | NLA_F_NET_BYTEORDER, be32(v)));
}

TEST(ReplyParserTest, Headers) {
  using namespace testing;
  // The timeout's value is not kept, just that there is one: 600 here is expected as Timeout =
  // true.
  const Bytes hash = Join({u32(IPSET_ATTR_HASHSIZE, 1024), u32(IPSET_ATTR_MAXELEM, 65536),
                           u32(IPSET_ATTR_TIMEOUT, 600), u32(IPSET_ATTR_REFERENCES, 2),
                           u32(IPSET_ATTR_MEMSIZE, 4242), u32(IPSET_ATTR_ELEMENTS, 70000)});
  const Bytes bitmapIp = Join({ipv4(IPSET_ATTR_IP, 0x0a000000), ipv4(IPSET_ATTR_IP_TO, 0x0a00ffff),
                               Attr(IPSET_ATTR_NETMASK, Bytes{24}), u32(IPSET_ATTR_REFERENCES, 0),
                               u32(IPSET_ATTR_MEMSIZE, 200), u32(IPSET_ATTR_ELEMENTS, 3)});
  const Bytes bitmapPort = Join({Attr(IPSET_ATTR_PORT | NLA_F_NET_BYTEORDER, be16(1000)),
                                 Attr(IPSET_ATTR_PORT_TO | NLA_F_NET_BYTEORDER, be16(1999)),
                                 u32(IPSET_ATTR_ELEMENTS, 1),
                                 Attr(IPSET_ATTR_MEMSIZE | NLA_F_NET_BYTEORDER, Bytes{1, 2})});  // wrong size: left out
  const Bytes listSet = Join({u32(IPSET_ATTR_SIZE, 8), u32(IPSET_ATTR_REFERENCES, 1)});  // no element count
  // A set spread over two messages: only the first carries the header.
  const Bytes more = SetMessage("h", 2, kSeq, kPort);
  // `more` brings a type, revision 6 and an element count of 999 of its own. The header expected
  // for "h" still has revision 3 and 70000 elements, so the one recorded first must not be
  // overwritten.
  const Bytes datagram = Join({headerMessage("h", "hash:ip", hash), more, headerMessage("b", "bitmap:ip", bitmapIp),
                               headerMessage("p", "bitmap:port", bitmapPort), headerMessage("l", "list:set", listSet),
                               Done(kSeq, kPort)});
  // Also handed in one byte off its alignment, as a caller may.
  Bytes shifted(datagram.size() + 1);
  // Byte 0 is filler; the loop below drops it with subspan(1), leaving the same bytes at an odd
  // address.
  std::memcpy(shifted.data() + 1, datagram.data(), datagram.size());
  for (std::span<const std::uint8_t> bytes : {std::span<const std::uint8_t>(datagram),
                                              std::span<const std::uint8_t>(shifted).subspan(1)}) {
    ReplyParser parser(kSeq, kPort);
    ASSERT_EQ(parser.Feed(bytes, 0), Status::Done);
    auto sets = parser.Take();
    ASSERT_EQ(sets.size(), 4u);
    // Entries counts members seen, not what the header reports: "h" gets 2 from `more` against
    // 70000 in its header, and "b" gets 0 against 3.
    EXPECT_EQ(Counts(sets), (std::vector<SetCount>{{"h", 2}, {"b", 0}, {"p", 0}, {"l", 0}}));
    // Asserted for all four before the headers are dereferenced below.
    for (const auto& s : sets) ASSERT_TRUE(s.Header) << s.Name;

    // Fields not named in these initializers keep their defaults, so a value the parser filled in
    // without an attribute for it would break the comparison.
    SetHeader h{.Type = "hash:ip", .Family = 2, .Revision = 3, .Elements = 70000, .MaxElem = 65536,
                .MemSize = 4242, .References = 2, .Timeout = true};
    EXPECT_EQ(*sets[0].Header, h);
    SetHeader b{.Type = "bitmap:ip", .Family = 2, .Revision = 3, .Elements = 3, .MemSize = 200, .References = 0,
                .Ip = 0x0a000000, .IpTo = 0x0a00ffff, .Netmask = 24};
    EXPECT_EQ(*sets[1].Header, b);
    // MemSize is missing on purpose: its attribute had 2 bytes instead of 4, which drops the field
    // without failing the reply or the rest of the header.
    SetHeader p{.Type = "bitmap:port", .Family = 2, .Revision = 3, .Elements = 1, .Port = 1000, .PortTo = 1999};
    EXPECT_EQ(*sets[2].Header, p);
    SetHeader l{.Type = "list:set", .Family = 2, .Revision = 3, .Size = 8, .References = 1};
    EXPECT_EQ(*sets[3].Header, l);
  }
  // A message without type or DATA carries no header.
  ReplyParser parser(kSeq, kPort);
  ASSERT_EQ(parser.Feed(Join({testing::Message(kListType, NLM_F_MULTI, kSeq, kPort,
                                               Join({Bytes{2, 0, 0, 0}, Attr(IPSET_ATTR_SETNAME, Text("x"))})),
                              Done(kSeq, kPort)}),
                        0),
            Status::Done);
  // The set itself is still listed, with its name alone; at(0) would throw if it were not.
  EXPECT_FALSE(parser.Take().at(0).Header);
}

TEST(MaxElementsTest, Types) {
  struct Case {
    std::string name;
    SetHeader header;
    std::optional<std::uint64_t> want;
  };
  // A bitmap:ip range holds (IpTo - Ip + 1) / 2^(32 - Netmask) elements: 65536 addresses by /24
  // give 65536 / 256 = 256. For bitmap:ip,mac the netmask of 24 is ignored, so 256 addresses stay
  // 256. Ports count both ends, 65535 - 0 + 1 = 65536. The hash and list:set cases also set the
  // field that belongs to the other type, to show that the type picks which one is used.
  const Case cases[] = {
      {"hash: maxelem", {.Type = "hash:net,port", .MaxElem = 65536, .Size = 3}, 65536},
      {"list:set: size", {.Type = "list:set", .MaxElem = 9, .Size = 8}, 8},
      {"bitmap:ip, netmask 32 when absent", {.Type = "bitmap:ip", .Ip = 0x0a000000, .IpTo = 0x0a0000ff}, 256},
      {"bitmap:ip /16 by /24", {.Type = "bitmap:ip", .Ip = 0x0a000000, .IpTo = 0x0a00ffff, .Netmask = 24}, 256},
      {"bitmap:ip one address", {.Type = "bitmap:ip", .Ip = 0x0a000001, .IpTo = 0x0a000001}, 1},
      {"bitmap:ip,mac", {.Type = "bitmap:ip,mac", .Ip = 0xc0a80000, .IpTo = 0xc0a800ff, .Netmask = 24}, 256},
      {"bitmap:port", {.Type = "bitmap:port", .Port = 0, .PortTo = 65535}, 65536},
      {"bitmap:port without range", {.Type = "bitmap:port", .Port = 1}, std::nullopt},
      {"bitmap:ip reversed range", {.Type = "bitmap:ip", .Ip = 2, .IpTo = 1}, std::nullopt},
      {"bitmap:ip netmask 0", {.Type = "bitmap:ip", .Ip = 0, .IpTo = 0xffffffff, .Netmask = 0}, std::nullopt},
      {"hash without maxelem", {.Type = "hash:ip"}, std::nullopt},
      {"unknown type", {.Type = "tree:ip", .MaxElem = 5}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares optionals, so an unknown maximum has to be nullopt and not 0.
    EXPECT_EQ(MaxElements(c.header), c.want);
  }
}

TEST(BuildListRequestTest, HeaderAndNamedRequests) {
  // The kernel checks them; here only that they stay well-formed netlink.
  for (const ListRequest& r : {ListRequest{9, true, ""}, ListRequest{9, false, "blocklist"},
                               ListRequest{9, true, std::string(40, 'x')}}) {
    auto got = BuildListRequest(r);
    // 28 is the size of the plain request checked above; the assertion also keeps the 4-byte copy
    // inside the buffer.
    ASSERT_GE(got.size(), 28u);
    std::uint32_t len;
    std::memcpy(&len, got.data(), 4);
    EXPECT_EQ(len, got.size());
    // Names of 9 and 40 characters need padding after their NUL, and the total length has to
    // include it.
    EXPECT_EQ(got.size() % 4, 0u);
  }
}

TEST(ListAloneTest, Cases) {
  struct Case {
    std::string name;
    CountMode mode;
    std::optional<SetHeader> header;
    bool want;
  };
  // The three timed headers all carry an element count, so in Auto mode the type alone decides
  // between them: bitmap and list:set are listed, hash is not.
  const SetHeader timedBitmap{.Type = "bitmap:port", .Elements = 3, .Timeout = true};
  const SetHeader timedList{.Type = "list:set", .Elements = 1, .Timeout = true};
  const SetHeader timedHash{.Type = "hash:ip", .Elements = 3, .Timeout = true};
  const SetHeader bitmap{.Type = "bitmap:ip", .Elements = 3};
  const SetHeader noCount{.Type = "hash:ip"};
  // The same timed bitmap gives false, false and true under List, Header and Auto. Header mode
  // asks for a listing just when the count is missing, whether the header lacks it or there is no
  // header; Auto does so for a missing count too, and adds the timed bitmap and list:set.
  const Case cases[] = {
      {"list mode never", CountMode::List, timedBitmap, false},
      {"header: count in the header", CountMode::Header, timedBitmap, false},
      {"header: no count (older kernel)", CountMode::Header, noCount, true},
      {"header: no header at all", CountMode::Header, std::nullopt, true},
      {"auto: bitmap with timeout", CountMode::Auto, timedBitmap, true},
      {"auto: list:set with timeout", CountMode::Auto, timedList, true},
      {"auto: hash with timeout", CountMode::Auto, timedHash, false},
      {"auto: bitmap without timeout", CountMode::Auto, bitmap, false},
      {"auto: no count (older kernel)", CountMode::Auto, noCount, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ListAlone(c.mode, c.header), c.want);
  }
}

}  // namespace
}  // namespace vantrel::metrics
