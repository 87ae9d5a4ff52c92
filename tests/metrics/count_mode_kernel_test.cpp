// The three ways of counting against the real kernel: header counts and
// per-set listings must give what a full listing gives.

#include <chrono>
#include <map>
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

constexpr CountMode kModes[] = {CountMode::List, CountMode::Header, CountMode::Auto};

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

}  // namespace
}  // namespace vantrel::metrics
