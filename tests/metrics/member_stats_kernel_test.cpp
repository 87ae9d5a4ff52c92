// Member statistics against the real kernel: counters moved by traffic that
// an iptables rule drops on loopback, expiry of entries added with timeouts,
// top entries as the ipset tool prints them, and the name filter.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"
#include "src/metrics/ipset.h"
#include "tests/metrics/kernel_fixture.h"

namespace vantrel::metrics {
namespace {

// Every sample as "family{label values}" -> value.
std::map<std::string, double> samplesOf(IPSetCount& c) {
  std::map<std::string, double> got;
  c.Collect([&](prom::Sample s) {
    EXPECT_FALSE(s.Err.has_value());
    EXPECT_EQ(s.Type, prom::ValueType::Gauge);
    std::string key = s.D->FqName + "{";
    for (std::size_t i = 0; i < s.LabelValues.size(); ++i) key += (i ? "," : "") + s.LabelValues[i];
    key += "}";
    EXPECT_FALSE(got.contains(key)) << "two samples for " << key;
    got[key] = s.Value;
  }, {});
  return got;
}

std::string output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

void sendUdp(const char* to, int datagrams) {
  UniqueFd fd{::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  ASSERT_TRUE(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  ASSERT_EQ(::inet_pton(AF_INET, to, &addr.sin_addr), 1);
  const char payload[100] = {};
  for (int i = 0; i < datagrams; ++i)
    ASSERT_EQ(::sendto(fd.get(), payload, sizeof payload, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr),
              static_cast<ssize_t>(sizeof payload));
}

class MemberStatsKernelTest : public IPSetKernelTest {
 protected:
  void TearDown() override {
    testing::Shell("iptables -F INPUT");
    IPSetKernelTest::TearDown();
  }
};

TEST_F(MemberStatsKernelTest, CountersExpiryAndFilter) {
  run("ipset create hits hash:ip counters && ipset add hits 127.0.0.2 && ipset add hits 127.0.0.3");
  run("iptables -A INPUT -m set --match-set hits dst -j DROP");
  sendUdp("127.0.0.2", 3);
  // Loopback delivers in a softirq, which a loaded machine may defer.
  const std::string counted = "127.0.0.2 packets 3 bytes 384";
  for (int i = 0; i < 1000 && output("ipset list hits").find(counted) == std::string::npos; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  run("ipset create ttl hash:ip timeout 3600 && ipset add ttl 10.0.0.1 timeout 30 && "
      "ipset add ttl 10.0.0.2 timeout 200 && ipset add ttl 10.0.0.3 timeout 2000 && ipset add ttl 10.0.0.4 timeout 0");
  run("ipset create plain hash:ip && ipset add plain 10.0.0.1");
  run("ipset create hidden hash:ip counters && ipset add hidden 10.0.0.1 packets 5 bytes 5");

  for (CountMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = newCollector({.Names = {"hits", "ttl", "plain"}, .Mode = mode, .MemberStats = {"all"}});
    auto got = samplesOf(*c);
    // Each datagram is 128 bytes at the IP layer: 20 header, 8 UDP, 100 data.
    const std::map<std::string, double> want = {
        {"ipset_count{hits}", 2},
        {"ipset_count{ttl}", 4},
        {"ipset_count{plain}", 1},
        {"ipset_entries_matched{hits}", 1},  // 127.0.0.2 moved, 127.0.0.3 did not
        {"ipset_packets{hits}", 3},
        {"ipset_bytes{hits}", 3 * 128},
        {"ipset_entries_expiring{ttl,60}", 1},
        {"ipset_entries_expiring{ttl,300}", 2},
        {"ipset_entries_expiring{ttl,900}", 2},
        {"ipset_entries_expiring{ttl,3600}", 3},
        {"ipset_entries_expiring{ttl,21600}", 3},
        {"ipset_entries_expiring{ttl,86400}", 3},
        {"ipset_entries_permanent{ttl}", 1},
    };
    // Nothing else: no counter families for sets without counters, no
    // expiry for sets without timeouts, nothing for the set names refuses.
    EXPECT_EQ(got, want);
  }
}

TEST_F(MemberStatsKernelTest, TopEntriesAsTheToolPrintsThem) {
  run("ipset create top hash:ip counters && ipset add top 10.0.0.2 packets 5 bytes 1 && "
      "ipset add top 10.0.0.10 packets 5 bytes 1 && ipset add top 10.0.0.3 packets 9 bytes 1 && "
      "ipset add top 10.0.0.4 packets 1 bytes 1");
  run("ipset create mixed hash:ip,port counters && ipset add mixed 192.0.2.1,tcp:80 && "
      "ipset add mixed 192.0.2.1,icmp:8/0 && ipset add mixed 192.0.2.1,gre:0");
  run("ipset create nets hash:net,iface counters && ipset add nets 10.0.0.0/8,physdev:br0 && "
      "ipset add nets 10.0.0.1,eth0");
  run("ipset create six hash:net family inet6 counters && ipset add six 2001:db8::/32 nomatch && "
      "ipset add six 2001:db8:1::1");
  for (CountMode mode : kModes) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto c = newCollector({.Mode = mode, .MemberStats = {"top", "mixed", "nets", "six"}, .MemberStatsTop = 2});
    auto got = samplesOf(*c);
    // Ties by text: "10.0.0.10" before "10.0.0.2".
    EXPECT_EQ(got["ipset_top_entry_packets{top,10.0.0.3}"], 9);
    EXPECT_EQ(got["ipset_top_entry_packets{top,10.0.0.10}"], 5);
    EXPECT_FALSE(got.contains("ipset_top_entry_packets{top,10.0.0.2}"));

    // Every member of the other sets, compared with the tool's listing.
    c->Apply({.Mode = mode, .MaxListingShare = 1, .MemberStats = {"mixed", "nets", "six"}, .MemberStatsTop = 100});
    std::set<std::string> ours;
    for (const auto& [key, value] : samplesOf(*c)) {
      const std::string prefix = "ipset_top_entry_packets{";
      if (key.starts_with(prefix)) ours.insert(key.substr(prefix.size(), key.size() - prefix.size() - 1));
    }
    std::set<std::string> tools;
    std::istringstream listing(output("for s in mixed nets six; do ipset list $s; done"));
    std::string set;
    bool members = false;
    for (std::string line; std::getline(listing, line);) {
      if (line.starts_with("Name: ")) set = line.substr(6);
      if (line.empty() || line.starts_with("Name: ")) members = false;
      if (members) tools.insert(set + "," + line.substr(0, line.find(' ')));
      if (line == "Members:") members = true;
    }
    EXPECT_EQ(tools.size(), 7u);  // the comparison is not vacuous
    EXPECT_EQ(ours, tools);
  }
}

// With the key empty the collector sends what it always sent.
TEST_F(MemberStatsKernelTest, OffByDefault) {
  run("ipset create hits hash:ip counters timeout 600 && ipset add hits 10.0.0.1");
  for (CountMode mode : kModes) {
    auto c = newCollector({.Mode = mode, .MemberStatsTop = 10});
    EXPECT_EQ(samplesOf(*c), (std::map<std::string, double>{{"ipset_count{hits}", 1}}));
  }
}

}  // namespace
}  // namespace vantrel::metrics
