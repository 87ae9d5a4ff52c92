// The three ways of counting against the real kernel: header counts and
// per-set listings must give what a full listing gives.

#include <chrono>
#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/metrics/ipset_list.h"
#include "tests/metrics/kernel_fixture.h"
#include "tests/metrics/netlink_builder.h"

namespace vantrel::metrics {
namespace {

using namespace std::chrono_literals;

std::vector<SetInfo> list(CountMode mode, std::function<bool(std::string_view)> admits = {}) {
  auto sets = ListIPSets(ListOptions{mode, std::move(admits)});
  EXPECT_TRUE(sets) << sets.error().Message;
  return sets ? *sets : std::vector<SetInfo>{};
}

std::map<std::string, std::uint64_t> countsOf(const std::vector<SetInfo>& sets) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& s : sets) out[s.Name] = s.Entries;
  return out;
}

// Without timeouts, every mode counts every set type exactly as the full
// listing does, and the header says what the set was created with.
TEST_F(IPSetKernelTest, EveryModeCountsEveryTypeAlike) {
  struct Type {
    std::string type;
    std::string create;                // options after the type
    std::vector<std::string> members;  // `ipset add` arguments
    std::optional<std::uint64_t> max;  // what MaxElements derives
  };
  const Type types[] = {
      {"hash:ip", "maxelem 1000", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, 1000},
      {"hash:net", "family inet6", {"2001:db8::/32", "2001:db9::/48"}, 65536},
      {"hash:ip,port", "", {"192.0.2.1,tcp:80", "192.0.2.1,udp:53"}, 65536},
      {"hash:net,port", "", {"10.0.0.0/8,tcp:22"}, 65536},
      {"hash:mac", "", {"00:11:22:33:44:55"}, 65536},
      {"bitmap:ip", "range 10.0.0.0/16 netmask 24", {"10.0.1.0", "10.0.2.0/24"}, 256},
      {"bitmap:ip,mac", "range 192.168.0.0/24", {"192.168.0.1,00:11:22:33:44:55"}, 256},
      {"bitmap:port", "range 1000-1999", {"1000", "1500", "1999"}, 1000},
      {"list:set", "size 4", {"s-hash:ip", "s-bitmap:port"}, 4},
  };
  std::map<std::string, std::uint64_t> want;
  std::map<std::string, const Type*> made;
  for (const Type& t : types) {
    const std::string name = "s-" + t.type;
    if (testing::Shell("ipset create '" + name + "' " + t.type + " " + t.create + " 2>/dev/null") != 0) {
      std::cout << "skipped " << t.type << ": the running kernel refuses the set type\n";
      continue;
    }
    for (const auto& m : t.members) run("ipset add '" + name + "' " + m);
    want[name] = t.members.size();
    made[name] = &t;
  }
  ASSERT_TRUE(made.contains("s-hash:ip") && made.contains("s-bitmap:port") && made.contains("s-list:set"));

  for (CountMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto sets = list(mode);
    EXPECT_EQ(countsOf(sets), want);
    for (const auto& s : sets) {
      SCOPED_TRACE(s.Name);
      ASSERT_TRUE(s.Header);
      EXPECT_EQ(s.Header->Type, made.at(s.Name)->type);
      EXPECT_EQ(s.Header->Elements, std::optional<std::uint32_t>(want.at(s.Name)));
      EXPECT_EQ(MaxElements(*s.Header), made.at(s.Name)->max);
      EXPECT_FALSE(s.Header->Timeout);
      EXPECT_GT(s.Header->MemSize.value_or(0), 0u);
      // The list:set refers to two of the sets.
      const bool referenced = s.Name == "s-hash:ip" || s.Name == "s-bitmap:port";
      EXPECT_EQ(s.Header->References, std::optional<std::uint32_t>(referenced ? 1 : 0));
    }
  }
}

// A bitmap:port set with a timeout: its header still counts expired entries
// until the kernel's sweep (every 40 s for a 7200 s timeout); auto lists it
// alone and matches the full listing.
TEST_F(IPSetKernelTest, AutoListsTimedBitmapsAlone) {
  run("ipset create ports bitmap:port range 1-1024 timeout 7200");
  run("ipset add ports 22 timeout 1 && ipset add ports 80 timeout 1 && ipset add ports 443");
  run("ipset create hosts hash:ip timeout 7200 && ipset add hosts 192.0.2.1 timeout 1 && ipset add hosts 192.0.2.2");
  std::this_thread::sleep_for(1500ms);

  const std::map<std::string, std::uint64_t> exact = {{"ports", 1}, {"hosts", 1}};
  EXPECT_EQ(countsOf(list(CountMode::List)), exact);
  EXPECT_EQ(countsOf(list(CountMode::Auto)), exact);
  auto header = list(CountMode::Header);
  // Hash types leave expired entries out of their header count.
  EXPECT_EQ(countsOf(header)["hosts"], 1u);
  EXPECT_GE(countsOf(header)["ports"], 1u);
  if (countsOf(header)["ports"] == 1) std::cout << "note: this kernel's bitmap header count leaves expired entries out\n";
  for (const auto& s : header) EXPECT_TRUE(s.Header && s.Header->Timeout) << s.Name;

  // A set the filter refuses is never listed alone: it keeps its header count.
  auto refused = list(CountMode::Auto, [](std::string_view name) { return name != "ports"; });
  EXPECT_EQ(countsOf(refused)["ports"], countsOf(header)["ports"]);
  EXPECT_EQ(countsOf(refused)["hosts"], 1u);
}

// A set destroyed between the header dump and its own listing is left out
// of that listing, and nothing fails.
TEST_F(IPSetKernelTest, SetDestroyedBeforeItsOwnListing) {
  run("ipset create gone bitmap:port range 1-1024 timeout 7200 && ipset add gone 22");
  run("ipset create stays hash:ip && ipset add stays 192.0.2.1");
  // The filter is asked right before the set would be listed alone.
  auto sets = ListIPSets(ListOptions{CountMode::Auto, [](std::string_view name) {
                                       if (name == "gone") {
                                         EXPECT_EQ(testing::Shell("ipset destroy gone"), 0);
                                       }
                                       return true;
                                     }});
  ASSERT_TRUE(sets) << sets.error().Message;
  EXPECT_EQ(countsOf(*sets), (std::map<std::string, std::uint64_t>{{"stays", 1}}));
}

// Scrapes through the collector: same samples whatever the mode.
TEST_F(IPSetKernelTest, CollectorSamplesAlikeInEveryMode) {
  run("ipset create big hash:ip maxelem 100000 && ipset create ports bitmap:port range 1-1024 timeout 7200");
  fillSet("big", 20000);
  run("ipset add ports 22 && ipset add ports 23");
  for (CountMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = newCollector({.Names = {"big", "ports"}, .Mode = mode});
    EXPECT_EQ(collect(*c), (std::map<std::string, double>{{"big", 20000}, {"ports", 2}}));
  }
}

// Every sample but the listing's own time, which differs from one listing to
// the next.
std::map<std::string, double> setSamples(IPSetCount& c) {
  auto got = collectAll(c);
  EXPECT_EQ(got["ipset_up{}"], 1);
  got.erase("ipset_listing_duration_seconds{}");
  got.erase("ipset_listing_age_seconds{}");
  return got;
}

// Auto counts from headers where the kernel's count is exact and lists the
// rest: for every set type this kernel creates, in every variant that could
// make a header disagree with the members, it gives the samples of list.
TEST_F(IPSetKernelTest, AutoGivesTheSamplesOfList) {
  struct Type {
    std::string type;
    std::string create;                 // options after the type
    std::vector<std::string> members;   // `ipset add` arguments
    std::vector<std::string> members6;  // for family inet6; none: the type has no IPv6 form
  };
  const Type types[] = {
      {"hash:ip", "", {"192.0.2.1", "192.0.2.2", "192.0.2.3"}, {"2001:db8::1", "2001:db8::2"}},
      {"hash:ip,port", "", {"192.0.2.1,tcp:80", "192.0.2.1,udp:53"}, {"2001:db8::1,tcp:80"}},
      {"hash:ip,port,ip", "", {"192.0.2.1,80,198.51.100.1"}, {"2001:db8::1,80,2001:db8::2"}},
      {"hash:ip,port,net", "", {"192.0.2.1,80,10.0.0.0/8", "192.0.2.1,81,10.0.0.0/8 nomatch"},
       {"2001:db8::1,80,2001:db9::/32"}},
      {"hash:ip,mark", "", {"192.0.2.1,0x10", "192.0.2.2,0x20"}, {"2001:db8::1,0x10"}},
      {"hash:ip,mac", "", {"192.0.2.1,00:11:22:33:44:55"}, {"2001:db8::1,00:11:22:33:44:55"}},
      {"hash:net", "", {"10.0.0.0/8", "192.0.2.0/24", "192.0.2.128/25 nomatch"}, {"2001:db8::/32"}},
      {"hash:net,port", "", {"10.0.0.0/8,tcp:22", "10.1.0.0/16,tcp:22 nomatch"}, {"2001:db8::/32,tcp:22"}},
      {"hash:net,net", "", {"10.0.0.0/8,192.0.2.0/24"}, {"2001:db8::/32,2001:db9::/32"}},
      {"hash:net,port,net", "", {"10.0.0.0/8,22,192.0.2.0/24"}, {"2001:db8::/32,22,2001:db9::/32"}},
      {"hash:net,iface", "", {"10.0.0.0/8,eth0", "192.0.2.0/24,lo"}, {"2001:db8::/32,eth0"}},
      {"hash:mac", "", {"00:11:22:33:44:55", "00:11:22:33:44:56"}, {}},
      {"bitmap:ip", "range 10.0.0.0/16", {"10.0.0.1", "10.0.0.2", "10.0.1.0"}, {}},
      {"bitmap:ip,mac", "range 192.168.0.0/24", {"192.168.0.1,00:11:22:33:44:55", "192.168.0.2"}, {}},
      {"bitmap:port", "range 1000-1999", {"1000", "1500", "1999"}, {}},
      {"list:set", "size 8", {"hash:ip", "bitmap:port"}, {}},
  };
  // Each variant: create options, and what each added member carries. The
  // first member of a timed set expires at once, and the kernel's sweep of a
  // set with a 7200 s timeout comes long after this test.
  struct Variant {
    std::string suffix;
    std::string create;
    std::string firstMember;
    std::string member;
  };
  const Variant variants[] = {
      {"", "", "", ""},
      {"-timeout", "timeout 7200", " timeout 1", ""},
      {"-ext", "counters comment skbinfo", " comment \"first\" packets 5 bytes 300 skbmark 0x1/0xff skbprio 1:2",
       " comment \"x\" skbqueue 3"},
      {"-all", "timeout 7200 counters comment skbinfo", " timeout 1 comment \"gone\"", " comment \"kept\" skbmark 0x7"},
      {"-empty", "", "", ""},
  };
  // A type this kernel was built without is refused at its first create;
  // once a type is there, every variant of it must be made.
  std::vector<std::string> made;
  for (const Type& t : types) {
    if (testing::Shell("ipset create probe " + t.type + " " + t.create + " 2>/dev/null") != 0) {
      std::cout << "skipped " << t.type << ": the running kernel refuses the set type\n";
      continue;
    }
    run("ipset destroy probe");
    for (const bool v6 : {false, true}) {
      if (v6 && t.members6.empty()) continue;
      for (const Variant& v : variants) {
        const std::string name = t.type + (v6 ? "-v6" : "") + v.suffix;
        run("ipset create '" + name + "' " + t.type + " " + t.create + " " + (v6 ? "family inet6 " : "") + v.create);
        made.push_back(name);
        if (v.suffix == "-empty") continue;
        const auto& members = v6 ? t.members6 : t.members;
        for (std::size_t i = 0; i < members.size(); ++i) {
          const std::string m = t.type == "list:set" ? "'" + members[i] + "'" : members[i];
          run("ipset add '" + name + "' " + m + (i == 0 ? v.firstMember : v.member));
        }
      }
    }
  }
  for (const char* type : {"hash:ip", "hash:net", "bitmap:ip", "bitmap:port", "list:set"})
    ASSERT_NE(std::find(made.begin(), made.end(), type), made.end()) << type;
  std::this_thread::sleep_for(1500ms);

  // Every set, then a filter that refuses every other one (refused sets are
  // never listed alone, and must still not show).
  std::vector<std::string> everyOther;
  for (std::size_t i = 0; i < made.size(); i += 2) everyOther.push_back(made[i]);
  for (const auto& names : {std::vector<std::string>{"all"}, everyOther}) {
    SCOPED_TRACE(names.size() == 1 ? "all" : "every other set");
    std::map<std::string, double> byMode[2];
    for (int i = 0; i < 2; ++i) {
      auto c = newCollector(
          {.Names = names, .Mode = i == 0 ? CountMode::List : CountMode::Auto, .ExtendedMetrics = true});
      byMode[i] = setSamples(*c);
    }
    const auto& listed = byMode[0];
    const auto& autoMode = byMode[1];
    EXPECT_EQ(listed.size(), autoMode.size());
    for (const auto& [key, value] : listed) {
      auto it = autoMode.find(key);
      if (it == autoMode.end()) {
        ADD_FAILURE() << key << " only in list mode";
      } else if (it->second != value) {
        ADD_FAILURE() << key << ": list " << value << ", auto " << it->second;
      }
    }
    for (const auto& [key, value] : autoMode)
      if (!listed.contains(key)) ADD_FAILURE() << key << " only in auto mode";
    // The counts themselves: a timed set lost its first member, an empty
    // one has none.
    if (names.size() == 1) {
      EXPECT_EQ(listed.at("ipset_count{set=hash:ip}"), 3);
      EXPECT_EQ(listed.at("ipset_count{set=hash:ip-timeout}"), 2);
      EXPECT_EQ(listed.at("ipset_count{set=bitmap:port-all}"), 2);
      EXPECT_EQ(listed.at("ipset_count{set=list:set-timeout}"), 1);
      EXPECT_EQ(listed.at("ipset_count{set=hash:net-v6-empty}"), 0);
    }
  }
}

// Sets swapped, destroyed and made again while both modes list them: each
// set shows one state or the other, never an error or two samples.
TEST_F(IPSetKernelTest, SetsChangingDuringTheListing) {
  run("ipset create a hash:ip maxelem 100000 && ipset create b hash:ip maxelem 100000");
  fillSet("a", 20000);
  run("ipset add b 192.0.2.1");
  run("ipset create ta bitmap:port range 1-1024 timeout 7200 && ipset add ta 1 && ipset add ta 2");
  run("ipset create tb bitmap:port range 1-1024 timeout 7200 && ipset add tb 3");
  std::atomic<bool> stop{false};
  std::jthread churn([&] {
    while (!stop) {
      testing::Shell("ipset swap a b 2>/dev/null; ipset swap ta tb 2>/dev/null; "
                     "ipset create c bitmap:port range 1-1024 timeout 7200 2>/dev/null; ipset add c 9 2>/dev/null; "
                     "ipset destroy c 2>/dev/null");
    }
  });
  for (int round = 0; round < 20; ++round) {
    for (CountMode mode : {CountMode::List, CountMode::Auto}) {
      SCOPED_TRACE(static_cast<int>(mode));
      auto c = newCollector({.Mode = mode, .ExtendedMetrics = true});
      auto got = collectAll(*c);  // fails on a second sample for a set
      ASSERT_EQ(got["ipset_up{}"], 1);
      // Each set as it was before a swap or after it; a pair listed one
      // set at a time may show both sides of one swap.
      for (const char* set : {"a", "b"})
        EXPECT_TRUE(std::set<double>({20000, 1}).contains(got.at(std::string("ipset_count{set=") + set + "}"))) << set;
      for (const char* set : {"ta", "tb"})
        EXPECT_TRUE(std::set<double>({2, 1}).contains(got.at(std::string("ipset_count{set=") + set + "}"))) << set;
      if (got.contains("ipset_count{set=c}")) {
        EXPECT_LE(got["ipset_count{set=c}"], 1);
      }
    }
  }
  stop = true;
}

}  // namespace
}  // namespace vantrel::metrics
