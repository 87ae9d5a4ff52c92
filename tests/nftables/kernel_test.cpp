// The nftables listing and collector against the real kernel, in a private
// network namespace with tables and sets made by the nft tool.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/c_ptr.h"
#include "src/nftables/collector.h"
#include "src/nftables/list.h"
#include "tests/support/files.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::nftables {
namespace {

// gtest keeps this environment and sets it up before the first test runs, so the tests below start
// inside the namespace. The call needs to happen before main runs the tests, which a
// namespace-scope variable ensures; nothing reads the pointer afterwards. gtest owns the object
// and deletes it.
[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetnsEnvironment);

// Loads a whole script with one nft -f run, which the kernel applies as a single transaction, so a
// bad line leaves none of the script in place. The ASSERT only leaves this helper; the calling
// test goes on after a failed load.
void nft(const std::string& script) {
  const testing::TempDir dir;
  testing::WriteFile(dir / "script", script);
  ASSERT_EQ(testing::Shell("nft -f " + dir / "script"), 0) << script;
}

// The items of the first "elem" array of a JSON text: values at the
// array's own depth, strings skipped whole.
long elemCount(const std::string& json) {
  // A set without elements has no "elem" key in nft's output, so a missing key means 0, while text
  // that starts but breaks off gives -1. For "elem": [1, {"a": [2, 3]}] the comma after 1 stands
  // at depth 0 and counts, the one between 2 and 3 stands at depth 2 and does not, and the result
  // is 1 + 1 = 2.
  const std::size_t at = json.find("\"elem\":");
  if (at == std::string::npos) return 0;
  std::size_t i = json.find('[', at);
  if (i == std::string::npos) return -1;
  int depth = 0;
  long items = 0;
  bool empty = true;
  for (++i; i < json.size(); ++i) {
    const char ch = json[i];
    if (ch == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the string.
      // Brackets and commas inside a string must not reach the depth and comma checks below.
      for (++i; i < json.size() && json[i] != '"'; ++i)
        if (json[i] == '\\') ++i;
      empty = false;
      continue;
    }
    if (ch == ' ' || ch == '\n' || ch == '\t') continue;
    if (ch == '[' || ch == '{') ++depth;
    if (ch == ']' || ch == '}') {
      // At depth 0 this closes the array itself. Commas separate items, so there is one more item
      // than commas, except in [] where nothing was seen and the answer must stay 0.
      if (depth == 0) return empty ? 0 : items + 1;
      --depth;
    }
    if (ch == ',' && depth == 0) ++items;
    empty = false;
  }
  // The text ended before the array closed.
  return -1;
}

// The number of elements `nft -j list set` (or map) reports.
long nftCount(const std::string& family, const std::string& table, const std::string& set, bool map) {
  // Shell hands back only an exit status, so the listing goes through a file. A failed nft gives
  // -1, which no real element count equals, so the caller's comparison fails instead of passing by
  // chance.
  const testing::TempDir dir;
  const std::string cmd =
      fmt::format("nft -j list {} {} {} {} > {}", map ? "map" : "set", family, table, set, dir / "out");
  if (testing::Shell(cmd) != 0) return -1;
  return elemCount(testing::ReadFile(dir / "out"));
}

// nft writes only ASCII names; the kernel takes any bytes. Makes an inet
// table and an ipv4_addr set of these names in one batch over netlink.
void addRawSet(const std::string& table, const std::string& set) {
  // The batch writes straight into this buffer, so the buffer is declared first and outlives the
  // batch handle.
  std::vector<char> buf(8192);
  const CPtr<mnl_nlmsg_batch, mnl_nlmsg_batch_stop> held(mnl_nlmsg_batch_start(buf.data(), buf.size()));
  mnl_nlmsg_batch* batch = held.get();
  std::uint32_t seq = 1000;
  // Starts a message at the batch's current position but does not move past it. Attributes are
  // then added to the returned header, and only after that may mnl_nlmsg_batch_next be called,
  // because it advances by the finished message's length.
  auto put = [&](std::uint16_t type, std::uint16_t flags, std::uint8_t family, std::uint16_t resId) {
    nlmsghdr* nlh = mnl_nlmsg_put_header(mnl_nlmsg_batch_current(batch));
    nlh->nlmsg_type = type;
    nlh->nlmsg_flags = NLM_F_REQUEST | flags;
    nlh->nlmsg_seq = seq++;
    auto* g = static_cast<nfgenmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(nfgenmsg)));
    g->nfgen_family = family;
    g->version = NFNETLINK_V0;
    g->res_id = htons(resId);
    return nlh;
  };
  // The BEGIN and END messages enclose one nf_tables transaction; the resource id of BEGIN tells
  // nfnetlink which subsystem the batch is for.
  put(NFNL_MSG_BATCH_BEGIN, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  mnl_nlmsg_batch_next(batch);
  // A message type carries the subsystem in its high byte and the subsystem's own message number
  // in the low one.
  nlmsghdr* t = put((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWTABLE, NLM_F_CREATE | NLM_F_ACK, NFPROTO_INET, 0);
  mnl_attr_put_strz(t, NFTA_TABLE_NAME, table.c_str());
  mnl_nlmsg_batch_next(batch);
  // The set names the table created just before it in the same batch, so the two messages must
  // stay in this order.
  nlmsghdr* s = put((NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_NEWSET, NLM_F_CREATE | NLM_F_ACK, NFPROTO_INET, 0);
  mnl_attr_put_strz(s, NFTA_SET_TABLE, table.c_str());
  mnl_attr_put_strz(s, NFTA_SET_NAME, set.c_str());
  // Type 7 is ipv4_addr and its key is 4 bytes long. nf_tables reads integer attributes in network
  // byte order, hence htonl.
  mnl_attr_put_u32(s, NFTA_SET_KEY_TYPE, htonl(7));
  mnl_attr_put_u32(s, NFTA_SET_KEY_LEN, htonl(4));
  mnl_attr_put_u32(s, NFTA_SET_ID, htonl(1));
  mnl_nlmsg_batch_next(batch);
  put(NFNL_MSG_BATCH_END, 0, AF_UNSPEC, NFNL_SUBSYS_NFTABLES);
  mnl_nlmsg_batch_next(batch);
  const CPtr<mnl_socket, mnl_socket_close> owner(mnl_socket_open(NETLINK_NETFILTER));
  mnl_socket* nl = owner.get();
  ASSERT_NE(nl, nullptr);
  ASSERT_EQ(mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID), 0);
  ASSERT_GT(mnl_socket_sendto(nl, mnl_nlmsg_batch_head(batch), mnl_nlmsg_batch_size(batch)), 0);
  // Two acknowledgements, or the first error.
  for (int acks = 0; acks < 2;) {
    char reply[8192];
    const ssize_t n = mnl_socket_recvfrom(nl, reply, sizeof reply);
    ASSERT_GT(n, 0);
    int left = static_cast<int>(n);
    // One datagram may carry several replies, so each is walked. Only the table and set messages
    // ask for an acknowledgement, which is why two are enough.
    for (auto* h = reinterpret_cast<nlmsghdr*>(reply); mnl_nlmsg_ok(h, left); h = mnl_nlmsg_next(h, &left)) {
      if (h->nlmsg_type != NLMSG_ERROR) continue;
      // An acknowledgement is an NLMSG_ERROR message whose leading error code is 0; a refusal
      // holds a negative errno there.
      ASSERT_EQ(*static_cast<int*>(mnl_nlmsg_get_payload(h)), 0);
      ++acks;
    }
  }
}

// Keys read like "inet c m". The family is part of the key because tables of different families
// may share a name, and a repeated key would overwrite the earlier count and show up as a smaller
// map.
std::map<std::string, std::uint64_t> counts(const SetList& list) {
  std::map<std::string, std::uint64_t> out;
  for (const SetCount& s : list.Sets) out[fmt::format("{} {} {}", FamilyName(s.Set.Family), s.Set.Table, s.Set.Name)] = s.Elements;
  return out;
}

class NftKernelTest : public ::testing::Test {
 protected:
  // All tests share one namespace, so each starts from an empty ruleset whatever ran before. A
  // failure here makes gtest skip the test body.
  void SetUp() override { ASSERT_EQ(testing::Shell("nft flush ruleset"), 0); }
  void TearDown() override { testing::Shell("nft flush ruleset"); }
};

TEST_F(NftKernelTest, EveryKindCountsAsNftShowsIt) {
  // Covers every family and the element forms that are easy to miscount: ranges, concatenations,
  // catch-alls, maps, timeouts and counters. The rule in chain c creates an anonymous set, which
  // must not appear in the listing.
  nft(R"(
table ip a {
  set v4 { type ipv4_addr; elements = { 10.0.0.1, 10.0.0.2, 10.0.0.3 } }
  set nets { type ipv4_addr; flags interval; elements = { 10.0.0.0/8, 192.168.0.1-192.168.0.9, 172.16.0.1, 0.0.0.0/32 } }
  set empty { type ipv4_addr; }
  set dyn { type ipv4_addr; size 1000; flags dynamic,timeout; timeout 1h; elements = { 1.1.1.1, 2.2.2.2 timeout 10s } }
  set cnt { type ipv4_addr; counter; elements = { 3.3.3.3 counter packets 5 bytes 50 } }
  chain c { ip saddr { 9.9.9.9, 8.8.8.8 } accept; }
}
table ip6 b {
  set v6 { type ipv6_addr; elements = { 2001:db8::1, ::1 } }
  set v6nets { type ipv6_addr; flags interval; auto-merge; elements = { 2001:db8::/32, 2001:db9::1-2001:db9::ff } }
}
table inet c {
  set catch { type ipv4_addr; elements = { 10.1.1.1, * } }
  set pair { type ipv4_addr . inet_service; elements = { 10.0.0.1 . 80, 10.0.0.2 . 443 } }
  set pairr { type ipv4_addr . inet_service; flags interval; elements = { 10.0.0.0/24 . 80-90, 10.0.1.1 . 22 } }
  map m { type inet_service : ipv4_addr; elements = { 80 : 10.0.0.1, 443 : 10.0.0.2, * : 10.0.0.3 } }
  map vm { type ipv4_addr : verdict; elements = { 10.0.0.1 : accept, 10.0.0.2 : drop } }
  set marks { type mark; elements = { 1, 2, 3, 4 } }
  set protos { typeof ip protocol; elements = { tcp, udp } }
}
table arp d { set hw { type ether_addr; elements = { aa:bb:cc:dd:ee:ff } }; }
table bridge e { set ifs { type ifname; elements = { "lo", "eth0" } }; }
table netdev f { set svc { type inet_service; flags interval; elements = { 22, 80-90 } }; }
)");
  auto list = ListNftables();
  ASSERT_TRUE(list) << list.error().Message;
  // A listing can succeed as a whole and still leave single sets out with an error, so both are
  // checked.
  EXPECT_TRUE(list->Errors.empty());
  const auto got = counts(*list);
  struct Want {
    std::string family, table, set;
    bool map = false;
  };
  const Want wants[] = {
      {"ip", "a", "v4"},      {"ip", "a", "nets"},       {"ip", "a", "empty"},  {"ip", "a", "dyn"},
      {"ip", "a", "cnt"},     {"ip6", "b", "v6"},        {"ip6", "b", "v6nets"}, {"inet", "c", "catch"},
      {"inet", "c", "pair"},  {"inet", "c", "pairr"},    {"inet", "c", "m", true}, {"inet", "c", "vm", true},
      {"inet", "c", "marks"}, {"inet", "c", "protos"},   {"arp", "d", "hw"},    {"bridge", "e", "ifs"},
      {"netdev", "f", "svc"},
  };
  // Every named set and map, and no anonymous one.
  EXPECT_EQ(got.size(), std::size(wants));
  for (const Want& w : wants) {
    const std::string key = w.family + " " + w.table + " " + w.set;
    SCOPED_TRACE(key);
    // Stops the test before at() would throw on a missing key.
    ASSERT_TRUE(got.contains(key));
    // nft itself is the reference here. The comparison is signed so that its -1 for a failed
    // command stays -1 and cannot match.
    EXPECT_EQ(static_cast<long>(got.at(key)), nftCount(w.family, w.table, w.set, w.map));
  }
  EXPECT_EQ(got.at("ip a nets"), 4u);
  EXPECT_EQ(got.at("inet c catch"), 2u);
}

// Flattens samples to keys such as "nftables_set_packets{inet,t,hits}", with label values in
// descriptor order and without label names. A sample without labels becomes "nftables_up{}".
std::map<std::string, double> collect(NftablesCount& c) {
  std::map<std::string, double> got;
  c.Collect([&](prom::Sample s) {
    std::string key = s.D->FqName + "{";
    for (std::size_t i = 0; i < s.LabelValues.size(); ++i) key += (i ? "," : "") + s.LabelValues[i];
    got[key + "}"] = s.Value;
  }, {});
  return got;
}

// The common starting options; a test that needs extended metrics, member statistics or a name
// filter sets them on its own copy.
NftablesOptions on() {
  NftablesOptions o;
  o.Mode = Enabled::On;
  o.MaxListingShare = 1;
  return o;
}

// Datagrams of 5 bytes to a socket of ours on 127.0.0.1, through the
// output hook: 33 bytes each at the IP layer, and no ICMP answer.
void sendUdp(int count) {
  const int in = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int out = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(in, 0);
  ASSERT_GE(out, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof to;
  // The port is still 0, so the kernel picks a free one, and getsockname writes it back into the
  // address that the datagrams are then sent to.
  ASSERT_EQ(::bind(in, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  ASSERT_EQ(::getsockname(in, reinterpret_cast<sockaddr*>(&to), &len), 0);
  for (int i = 0; i < count; ++i) {
    EXPECT_EQ(::sendto(out, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to), 5);
  }
  ::close(out);
  ::close(in);
}

// Packets through a rule that matches @set move the element counters; a
// rule's own counter moves none of them.
TEST_F(NftKernelTest, MemberStatisticsFromTraffic) {
  nft(R"(
table inet t {
  set hits { type ipv4_addr; size 64; counter; elements = { 127.0.0.1, 127.0.0.2 counter packets 10 bytes 1000, 127.0.0.3 } }
  set temp { type ipv4_addr; flags timeout; elements = { 10.0.0.1 timeout 30s, 10.0.0.2 timeout 2h, 10.0.0.3 timeout 2d } }
  set perm { type ipv4_addr; flags timeout; elements = { 10.0.0.1, 10.0.0.2 timeout 50s } }
  set nets { type ipv4_addr; flags interval; counter; elements = { 10.0.0.0/8 counter packets 7 bytes 70, 192.168.0.1-192.168.0.9 counter packets 3 bytes 30, 172.16.0.1 } }
  set pairs { type ipv4_addr . inet_service; flags interval; counter; elements = { 10.0.0.0/24 . 80-90 counter packets 4 bytes 40 } }
  chain out { type filter hook output priority 0; ip daddr @hits counter accept; }
}
)");
  sendUdp(3);
  NftablesOptions o = on();
  o.ExtendedMetrics = true;
  o.MemberStatsAll = true;
  o.MemberStatsTop = 2;
  NftablesCount c(o, {}, nullptr);
  const auto got = collect(c);
  EXPECT_EQ(got.at("nftables_set_packets{inet,t,hits}"), 10 + 3);
  EXPECT_EQ(got.at("nftables_set_elements_matched{inet,t,hits}"), 2);
  // Each datagram adds a 20-byte IP header, an 8-byte UDP header and 5 bytes of data: 1000 + 3 *
  // 33 = 1099.
  EXPECT_EQ(got.at("nftables_set_bytes{inet,t,hits}"), 1000 + 3 * (20 + 8 + 5));
  EXPECT_EQ(got.at("nftables_set_top_element_packets{inet,t,hits,127.0.0.2}"), 10);
  EXPECT_TRUE(got.contains("nftables_set_top_element_packets{inet,t,hits,127.0.0.1}"));
  EXPECT_FALSE(got.contains("nftables_set_top_element_packets{inet,t,hits,127.0.0.3}"));
  EXPECT_EQ(got.at("nftables_set_max_elements{inet,t,hits}"), 64);
  // The last two labels are the key type and the flags; a set without flags leaves the last one
  // empty.
  EXPECT_EQ(got.at("nftables_set_info{inet,t,hits,ipv4_addr,}"), 1);
  EXPECT_EQ(got.at("nftables_set_info{inet,t,temp,ipv4_addr,timeout}"), 1);
  EXPECT_EQ(got.at("nftables_up{}"), 1);
  // No counters on temp: no counter families; its timeouts bucketed.
  EXPECT_FALSE(got.contains("nftables_set_packets{inet,t,temp}"));
  // The buckets are cumulative, in seconds. 30s is within 60; 30s and 2h are within 21600; 2d is
  // 172800 seconds, beyond 86400, so that bucket stays at 2.
  EXPECT_EQ(got.at("nftables_set_elements_expiring{inet,t,temp,60}"), 1);
  EXPECT_EQ(got.at("nftables_set_elements_expiring{inet,t,temp,21600}"), 2);
  EXPECT_EQ(got.at("nftables_set_elements_expiring{inet,t,temp,86400}"), 2);
  EXPECT_EQ(got.at("nftables_set_elements_permanent{inet,t,temp}"), 0);
  // perm has no default timeout, so the element written without one never expires, while the 50s
  // one lands in the 60 bucket.
  EXPECT_EQ(got.at("nftables_set_elements_permanent{inet,t,perm}"), 1);
  EXPECT_EQ(got.at("nftables_set_elements_expiring{inet,t,perm,60}"), 1);
  EXPECT_FALSE(got.contains("nftables_set_elements_permanent{inet,t,hits}"));
  // Ranges written as nft writes them.
  EXPECT_EQ(got.at("nftables_set_top_element_packets{inet,t,nets,10.0.0.0/8}"), 7);
  EXPECT_EQ(got.at("nftables_set_top_element_packets{inet,t,nets,192.168.0.1-192.168.0.9}"), 3);
  EXPECT_EQ(got.at("nftables_set_top_element_packets{inet,t,pairs,10.0.0.0/24 . 80-90}"), 4);
  EXPECT_EQ(got.at("nftables_set_elements{inet,t,nets}"), 3);
}

TEST_F(NftKernelTest, FilterAndVanishedSets) {
  nft(R"(
table inet t { set a { type ipv4_addr; elements = { 1.1.1.1 } }; set b { type ipv4_addr; }; }
table ip t { set a { type ipv4_addr; elements = { 1.1.1.1, 1.1.1.2 } }; }
)");
  NftablesOptions o = on();
  // Both families have a table t with a set a, so only a match on family, table and name together
  // gives the right result. The entry in table nope matches nothing and adds no sample.
  o.Names = {{"ip", "t", "a"}, {"inet", "t", "b"}, {"inet", "nope", "a"}};
  NftablesCount c(o, {}, nullptr);
  EXPECT_EQ(collect(c), (std::map<std::string, double>{{"nftables_set_elements{inet,t,b}", 0},
                                                       {"nftables_set_elements{ip,t,a}", 2}}));

  // A set deleted between the set dump and its element dump is left out
  // without a word.
  ListOptions deleting;
  // Runs once the set record is known but before its elements are read, so b vanishes exactly in
  // between. Returning true keeps b in the listing's plan, which makes its element dump meet the
  // missing set.
  deleting.Admits = [](const SetRecord& s) {
    if (s.Name == "b") testing::Shell("nft delete set inet t b");
    return true;
  };
  auto list = ListNftables(deleting);
  ASSERT_TRUE(list) << list.error().Message;
  EXPECT_TRUE(list->Errors.empty());
  EXPECT_EQ(counts(*list), (std::map<std::string, std::uint64_t>{{"inet t a", 1}, {"ip t a", 2}}));
}

// A name that is not valid UTF-8 cannot be a label value: that set is
// skipped with one warning, the others still count.
TEST_F(NftKernelTest, InvalidUtf8NamesAreSkipped) {
  nft("table inet t { set a { type ipv4_addr; elements = { 1.1.1.1 } }; }");
  // One bad table name and one bad set name, so both labels are tested. The bytes 0xff and 0xfe
  // occur nowhere in valid UTF-8.
  addRawSet("bad\xff", "s");
  addRawSet("t2", "bad\xfe");
  std::vector<std::string> warnings;
  Observer obs;
  obs.Warning = [&](const std::string& w) { warnings.push_back(w); };
  NftablesCount c(on(), obs, nullptr);
  EXPECT_EQ(collect(c), (std::map<std::string, double>{{"nftables_set_elements{inet,t,a}", 1}}));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("not valid UTF-8"), std::string::npos) << warnings[0];
}

// The set replaced in one transaction again and again while it is listed:
// every count is a whole committed state, or the set is left out with an
// error line; never a torn count.
TEST_F(NftKernelTest, AtomicReplaceIsNeverTorn) {
  constexpr int kElements = 20000;
  const testing::TempDir dir;
  // Flush and add travel in one file and so in one transaction; no reader may see the emptied set
  // between them.
  std::string script = "flush set inet t s\nadd element inet t s { ";
  for (int i = 0; i < kElements; ++i) script += fmt::format("{}10.{}.{}.{}", i ? ", " : "", i >> 16, (i >> 8) & 255, i & 255);
  script += " }\n";
  testing::WriteFile(dir / "replace", script);
  nft("table inet t { set s { type ipv4_addr; }; }");
  // Fills the set before the writer starts. From here on each committed state holds exactly
  // kElements, so any other count is a torn one.
  ASSERT_EQ(testing::Shell("nft -f " + dir / "replace"), 0);

  std::atomic<bool> stop{false};
  std::atomic<int> replaced{0};
  std::thread writer([&] {
    while (!stop) {
      if (testing::Shell("nft -f " + dir / "replace") == 0) ++replaced;
    }
  });
  int counted = 0, leftOut = 0;
  // Until the set was replaced often enough during the listings.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Goes on for at least 30 listings and 15 finished replacements, so that the two really overlap,
  // but gives up at the deadline on a slow machine.
  for (int i = 0; (i < 30 || replaced < 15) && std::chrono::steady_clock::now() < deadline; ++i) {
    auto list = ListNftables();
    ASSERT_TRUE(list) << list.error().Message;
    // The ruleset has a single set, so an empty list means that one was left out, and it must have
    // left exactly one error.
    if (list->Sets.empty()) {
      ++leftOut;
      EXPECT_EQ(list->Errors.size(), 1u);
      continue;
    }
    ++counted;
    EXPECT_EQ(list->Sets.at(0).Elements, static_cast<std::uint64_t>(kElements));
  }
  // The writer looks at stop only between nft runs, so join may wait for one more run.
  stop = true;
  writer.join();
  // Without a replacement or a counted listing the loop above would have proved nothing.
  EXPECT_GT(replaced.load(), 0);
  EXPECT_GT(counted, 0);
  std::printf("counted %d, left out %d, transactions %d\n", counted, leftOut, replaced.load());
}

}  // namespace
}  // namespace vantrel::nftables
