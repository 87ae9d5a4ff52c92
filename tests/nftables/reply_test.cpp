// The nf_tables reply parsers on replies captured from real dumps
// (capture_replies.py), and the pure rules beside them.

#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netlink.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/listing_budget.h"
#include "src/nftables/module.h"
#include "src/nftables/reply.h"
#include "tests/support/files.h"

namespace vantrel::nftables {
namespace {

using netlink::Status;
using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kSeq = 1;
constexpr std::uint32_t kPort = 0x1234;

Bytes reply(const std::string& name) {
  const std::string text = testing::ReadFile(std::string(VANTREL_SOURCE_DIR) + "/tests/nftables/replies/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return Bytes(text.begin(), text.end());
}

// The messages of a reply, each with its header.
std::vector<Bytes> messages(const Bytes& all) {
  std::vector<Bytes> out;
  for (std::size_t i = 0; i + sizeof(nlmsghdr) <= all.size();) {
    nlmsghdr h;
    std::memcpy(&h, all.data() + i, sizeof h);
    out.emplace_back(all.begin() + static_cast<std::ptrdiff_t>(i),
                     all.begin() + static_cast<std::ptrdiff_t>(i + NLMSG_ALIGN(h.nlmsg_len)));
    i += NLMSG_ALIGN(h.nlmsg_len);
  }
  return out;
}

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Keeps every element's text and counters.
struct Recorder : ElementSink {
  explicit Recorder(SetRecord set) : set(std::move(set)) {}
  void Add(const Element& e) override {
    std::string text;
    AppendElementText(set, e, text);
    texts.push_back(text);
    if (e.Packets) packets[text] = *e.Packets;
    if (e.Expiration) expiring.push_back(text);
  }
  SetRecord set;
  std::vector<std::string> texts;
  std::map<std::string, std::uint64_t> packets;
  std::vector<std::string> expiring;
};

std::map<std::string, SetRecord> setDump() {
  SetDumpParser p(kSeq, kPort);
  EXPECT_EQ(p.Feed(reply("sets"), 0), Status::Done) << p.Failure().Message;
  EXPECT_FALSE(p.Changed());
  std::map<std::string, SetRecord> out;
  for (SetRecord& r : p.Take()) out[r.Name] = std::move(r);
  return out;
}

TEST(NftReplyTest, SetDump) {
  const auto sets = setDump();
  // The anonymous set of the rule is never a record.
  std::vector<std::string> names;
  for (const auto& [name, r] : sets) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"nets", "pairs", "plain", "ports", "ranges", "svc", "temp", "verdicts"}));
  struct Case {
    std::string set;
    std::string keyType;
    std::string flags;
    std::optional<std::uint32_t> size;
    bool counters;
  };
  const Case cases[] = {
      {"plain", "ipv4_addr", "", 100, true},
      {"nets", "ipv6_addr", "interval", std::nullopt, false},
      {"pairs", "concat", "interval", std::nullopt, false},
      {"svc", "ip saddr . tcp dport", "", std::nullopt, false},
      {"temp", "ether_addr", "timeout", std::nullopt, false},
      {"ports", "inet_service", "", std::nullopt, false},
      {"verdicts", "ifname", "", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    const SetRecord& r = sets.at(c.set);
    EXPECT_EQ(FamilyName(r.Family), "inet");
    EXPECT_EQ(r.Table, "t");
    EXPECT_EQ(KeyTypeName(r), c.keyType);
    EXPECT_EQ(FlagsText(r.Flags), c.flags);
    EXPECT_EQ(r.Size, c.size);
    EXPECT_EQ(r.Counters, c.counters);
  }
  EXPECT_TRUE(sets.at("ports").Flags & NFT_SET_MAP);
}

// Counts as `nft -j list set` shows them, and texts as nft writes them.
TEST(NftReplyTest, ElementDumps) {
  const auto sets = setDump();
  struct Case {
    std::string set;
    std::vector<std::string> texts;  // in dump order
  };
  const Case cases[] = {
      {"plain", {"10.0.0.2", "10.0.0.1"}},
      // An interval's end element never counts: three ranges, three elements.
      {"ranges", {"192.168.1.1-192.168.1.9", "172.16.0.1", "10.0.0.0/8"}},
      {"pairs", {"10.0.0.0/24 . 80-90", "10.1.1.1 . 22"}},
      {"temp", {"aa:bb:cc:dd:ee:02", "aa:bb:cc:dd:ee:01"}},
      // The catch-all counts.
      {"ports", {"80", "*"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    Recorder rec(sets.at(c.set));
    ElementDumpParser p(kSeq, kPort, &rec);
    ASSERT_EQ(p.Feed(reply("elements_" + c.set), 0), Status::Done) << p.Failure().Message;
    EXPECT_FALSE(p.Changed());
    EXPECT_EQ(p.Count(), c.texts.size());
    auto got = rec.texts;
    auto want = c.texts;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // Counting alone reads the same number.
    ElementDumpParser bare(kSeq, kPort);
    ASSERT_EQ(bare.Feed(reply("elements_" + c.set), 0), Status::Done);
    EXPECT_EQ(bare.Count(), c.texts.size());
  }
  Recorder plain(sets.at("plain"));
  ElementDumpParser p(kSeq, kPort, &plain);
  p.Feed(reply("elements_plain"), 0);
  EXPECT_EQ(plain.packets, (std::map<std::string, std::uint64_t>{{"10.0.0.1", 5}, {"10.0.0.2", 0}}));
  // Both elements of a set with a default timeout expire.
  Recorder temp(sets.at("temp"));
  ElementDumpParser t(kSeq, kPort, &temp);
  t.Feed(reply("elements_temp"), 0);
  EXPECT_EQ(temp.expiring.size(), 2u);
}

TEST(NftReplyTest, GenerationAndErrors) {
  GenParser gen(kSeq, kPort);
  EXPECT_EQ(gen.Feed(reply("gen"), 0), Status::Done);
  EXPECT_TRUE(gen.Generation().has_value());

  ElementDumpParser missing(kSeq, kPort);
  EXPECT_EQ(missing.Feed(reply("elements_missing"), 0), Status::Failed);
  EXPECT_EQ(missing.Failure().Errno, ENOENT);

  ElementDumpParser other(kSeq + 1, kPort);
  EXPECT_EQ(other.Feed(reply("elements_plain"), 0), Status::Failed);
  ElementDumpParser notKernel(kSeq, kPort);
  EXPECT_EQ(notKernel.Feed(reply("elements_plain"), 99), Status::Failed);
}

// A dump whose messages name two generations is torn, even without
// NLM_F_DUMP_INTR (which element dumps never carry).
TEST(NftReplyTest, ResIdThatVariesMarksTheDumpChanged) {
  auto parts = messages(reply("elements_plain"));
  ASSERT_GE(parts.size(), 2u);
  Bytes second = parts[0];
  // res_id is the nfgenmsg's last two bytes.
  second[sizeof(nlmsghdr) + 2] ^= 0x01;
  ElementDumpParser p(kSeq, kPort);
  ASSERT_EQ(p.Feed(join({parts[0], second, parts.back()}), 0), Status::Done);
  EXPECT_TRUE(p.Changed());
  EXPECT_EQ(p.Count(), 4u);  // counted, but not to be used

  ElementDumpParser same(kSeq, kPort);
  ASSERT_EQ(same.Feed(join({parts[0], parts[0], parts.back()}), 0), Status::Done);
  EXPECT_FALSE(same.Changed());
}

// A truncated reply waits for more, a lying length fails it; neither reads
// outside the bytes.
TEST(NftReplyTest, LengthsAreChecked) {
  const Bytes whole = reply("elements_pairs");
  for (std::size_t cut = 1; cut < whole.size(); ++cut) {
    ElementDumpParser p(kSeq, kPort);
    Recorder rec(setDump().at("pairs"));
    ElementDumpParser q(kSeq, kPort, &rec);
    const Bytes part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_NE(p.Feed(part, 0), Status::Done) << cut;
    EXPECT_NE(q.Feed(part, 0), Status::Done) << cut;
  }
  auto parts = messages(whole);
  Bytes lying = parts[0];
  // The first attribute after the nfgenmsg claims more than the message.
  const std::size_t at = sizeof(nlmsghdr) + 4;
  const std::uint16_t huge = 0xfff0;
  std::memcpy(lying.data() + at, &huge, 2);
  ElementDumpParser p(kSeq, kPort);
  EXPECT_EQ(p.Feed(lying, 0), Status::Failed);
  EXPECT_NE(p.Failure().Message.find("malformed nftables reply"), std::string::npos) << p.Failure().Message;
}

// The longest names the kernel allows fit the request; longer ones are cut.
TEST(NftReplyTest, ElementRequestNames) {
  const std::string longest(NFT_NAME_MAXLEN - 1, 'x');
  const auto request = BuildElementDumpRequest(kSeq, NFPROTO_INET, longest, longest + "yyyy");
  nlmsghdr h;
  std::memcpy(&h, request.data(), sizeof h);
  EXPECT_EQ(h.nlmsg_len, request.size());
  EXPECT_EQ(request.size(), sizeof(nlmsghdr) + 4 + 2 * NLA_ALIGN(NLA_HDRLEN + NFT_NAME_MAXLEN));
}

TEST(NftReplyTest, KeyTypeNames) {
  struct Case {
    std::uint32_t type;
    std::string want;
  };
  const Case cases[] = {{7, "ipv4_addr"}, {8, "ipv6_addr"}, {9, "ether_addr"}, {12, "inet_proto"},
                        {13, "inet_service"}, {19, "mark"}, {41, "ifname"}, {5, "5"},
                        {63, "63"}, {64, "concat"}, {(7u << 6) | 13, "concat"}};
  for (const Case& c : cases) {
    SetRecord r;
    r.KeyType = c.type;
    EXPECT_EQ(KeyTypeName(r), c.want) << c.type;
  }
  // User data that is not nft's layout names nothing.
  const std::uint8_t junk[] = {3, 200, 1};
  EXPECT_EQ(TypeofFromUserData(junk), "");
}

TEST(NftModuleTest, Decision) {
  const std::string loaded = "nf_conntrack 172032 1 nf_nat, Live 0x0\nnf_tables 344064 0 - Live 0x0\n";
  const std::string others = "nf_tables_set 1 0 - Live 0x0\nip_tables 32768 0 - Live 0x0\n";
  struct Case {
    std::string name;
    ModuleProbe probe;
    bool want;
  };
  const Case cases[] = {
      {"in /sys/module", {true, others, std::nullopt}, true},
      {"in /proc/modules", {false, loaded, std::nullopt}, true},
      {"not loaded", {false, others, std::nullopt}, false},
      {"not loaded, nothing built in", {false, others, "kernel/net/ipv4/tcp_bbr.ko\n"}, false},
      {"built in", {false, others, "kernel/net/netfilter/nfnetlink.ko\nkernel/net/netfilter/nf_tables.ko\n"}, true},
      // No module support: no request can load anything.
      {"no modules at all", {false, std::nullopt, std::nullopt}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(ModuleThere(c.probe), c.want) << c.name;
}

// A kind's pause is reckoned from its own listing's time and the other
// kinds' last ones; a kind alone keeps its own.
TEST(ListingBudgetTest, PausesCountEveryKind) {
  using namespace std::chrono_literals;
  using metrics::ListingKind;
  struct Case {
    std::string name;
    metrics::KindTimes times;  // ipset, nftables
    ListingKind kind;
    std::chrono::nanoseconds own, want;
  };
  const Case cases[] = {
      {"alone", {0ns, 0ns}, ListingKind::IPSet, 2ms, 2ms},
      {"the other kind's time added", {2ms, 10s}, ListingKind::IPSet, 2ms, 10s + 2ms},
      {"its own recorded time is not counted twice", {2ms, 10s}, ListingKind::Nftables, 10s, 10s + 2ms},
      {"a kind that has not listed adds nothing", {5ms, 0ns}, ListingKind::Nftables, 1s, 1s + 5ms},
  };
  for (const Case& c : cases) EXPECT_EQ(metrics::SharedTook(c.times, c.kind, c.own), c.want) << c.name;
  metrics::ListingBudget budget;
  EXPECT_EQ(budget.With(ListingKind::IPSet, 1ms), 1ms);
  budget.Took(ListingKind::Nftables, 1s);
  EXPECT_EQ(budget.With(ListingKind::IPSet, 1ms), 1s + 1ms);
  EXPECT_EQ(budget.With(ListingKind::Nftables, 1s), 1s);
}

}  // namespace
}  // namespace vantrel::nftables
