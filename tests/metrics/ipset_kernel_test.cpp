// The listing and the collector against the real kernel, in a private
// network namespace with sets made by the ipset tool.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/logger/formatter.h"
#include "src/logger/logger.h"
#include "src/metrics/ipset.h"
#include "src/metrics/ipset_list.h"
#include "tests/metrics/kernel_fixture.h"
#include "tests/metrics/netlink_builder.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::metrics {
namespace {

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetnsEnvironment);


TEST_F(IPSetKernelTest, NoSets) {
  auto sets = ListIPSets();
  ASSERT_TRUE(sets) << sets.error().Message;
  EXPECT_TRUE(sets->empty());
  auto c = newCollector();
  EXPECT_TRUE(collect(*c).empty());
}

// A set of 50,000 members spans many reply messages; it must still be one
// sample with the exact count.
TEST_F(IPSetKernelTest, CountsEverySet) {
  run("ipset create empty hash:ip");
  run("ipset create big hash:ip maxelem 100000");
  fillSet("big", 50000);
  run("ipset create nets hash:net family inet6 && ipset add nets 2001:db8::/32 && ipset add nets 2001:db9::/48");
  run("ipset create ports bitmap:port range 1-1024 && ipset add ports 22 && ipset add ports 80 && ipset add ports 443");
  run("ipset create both list:set && ipset add both nets && ipset add both ports");

  auto sets = ListIPSets();
  ASSERT_TRUE(sets) << sets.error().Message;
  std::vector<SetCount> want = {{"empty", 0}, {"big", 50000}, {"nets", 2}, {"ports", 3}, {"both", 2}};
  EXPECT_EQ(Counts(*sets), want);

  auto c = newCollector();
  EXPECT_EQ(collect(*c),
            (std::map<std::string, double>{{"empty", 0}, {"big", 50000}, {"nets", 2}, {"ports", 3}, {"both", 2}}));
}

TEST_F(IPSetKernelTest, Filter) {
  for (const char* name : {"web", "Web", "db"}) run(std::string("ipset create ") + name + " hash:ip");
  run("ipset add web 192.0.2.1 && ipset add db 192.0.2.2 && ipset add db 192.0.2.3");
  struct Case {
    std::vector<std::string> names;
    std::map<std::string, double> want;
  };
  const std::map<std::string, double> every = {{"web", 1}, {"Web", 0}, {"db", 2}};
  const Case cases[] = {
      {{"all"}, every},
      {{"web"}, {{"web", 1}}},
      {{"db", "all"}, every},
      {{"WEB"}, {}},
      {{"ALL"}, {}},
      {{"All", "db"}, {{"db", 2}}},
      {{"missing"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.names));
    auto collector = newCollector({.Names = c.names});
    EXPECT_EQ(collect(*collector), c.want);
  }

  auto collector = newCollector();
  EXPECT_EQ(collect(*collector), every);  // "all" by default
  collector->Apply({.Names = {"db"}});
  EXPECT_EQ(collect(*collector), (std::map<std::string, double>{{"db", 2}}));
  collector->Apply({.Names = {}});
  EXPECT_EQ(collect(*collector), every);
}

TEST_F(IPSetKernelTest, DebugLineOnlyAtDebug) {
  run("ipset create web hash:ip && ipset add web 192.0.2.1 && ipset add web 192.0.2.9");
  auto c = newCollector();
  {
    LogCapture log(logger::Level::Info);
    collect(*c);
    EXPECT_TRUE(log.entries->empty());
  }
  LogCapture log(logger::Level::Debug);
  collect(*c);
  auto lines = log.With("Collecting ipset metrics");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, logger::Level::Debug);
  ASSERT_NE(textField(lines[0], "set"), nullptr);
  EXPECT_EQ(*textField(lines[0], "set"), "web");
  bool entries = false;
  for (const auto& f : lines[0].Data)
    if (f.Key == "entries") entries = std::get<std::int64_t>(f.Val) == 2;
  EXPECT_TRUE(entries);
}

TEST_F(IPSetKernelTest, NameNotUtf8IsSkippedWithAWarning) {
  run("ipset create good hash:ip && ipset create \"$(printf 'bad\\377')\" hash:ip");
  auto c = newCollector();
  LogCapture log(logger::Level::Info);
  EXPECT_EQ(collect(*c), (std::map<std::string, double>{{"good", 0}}));
  ASSERT_EQ(log.entries->size(), 1u);
  EXPECT_EQ(log.entries->at(0).Lvl, logger::Level::Warning);
  EXPECT_NE(log.entries->at(0).Message.find("bad\\xff"), std::string::npos) << log.entries->at(0).Message;
}

// Each scrape runs on its own worker thread with its own socket.
TEST_F(IPSetKernelTest, ConcurrentListings) {
  run("ipset create a hash:ip && ipset create b hash:ip maxelem 100000");
  fillSet("b", 20000);
  const std::vector<SetCount> want = {{"a", 0}, {"b", 20000}};
  std::vector<std::jthread> threads;
  std::vector<std::vector<SetCount>> got(8);
  for (auto& g : got)
    threads.emplace_back([&g] {
      for (int i = 0; i < 5; ++i) {
        auto sets = ListIPSets();
        if (sets) g = Counts(*sets);
        if (!sets || g != std::vector<SetCount>{{"a", 0}, {"b", 20000}}) return;
      }
    });
  threads.clear();
  for (const auto& g : got) EXPECT_EQ(g, want);
}


TEST_F(IPSetKernelTest, FailedListingEmitsNothingAndLogsTheReason) {
  run("ipset create web hash:ip");
  auto c = newCollector();
  LogCapture log(logger::Level::Info);
  {
    WithoutNetAdmin drop;
    ASSERT_TRUE(drop.ok);
    auto sets = ListIPSets();
    ASSERT_FALSE(sets);
    EXPECT_EQ(sets.error().Errno, EPERM);
    EXPECT_TRUE(collect(*c).empty());
  }
  auto lines = log.With("Failed to list ipsets");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Lvl, logger::Level::Error);
  const std::string* reason = textField(lines[0], "error");
  ASSERT_NE(reason, nullptr);
  EXPECT_NE(reason->find("operation not permitted"), std::string::npos) << *reason;

  EXPECT_EQ(collect(*c), (std::map<std::string, double>{{"web", 0}}));  // capability back
}

}  // namespace
}  // namespace vantrel::metrics

namespace vantrel::metrics {
namespace {

// Runs `scrapes` collections of one collector at once, released together,
// as for requests all read before the first collection began (so a thread
// the scheduler starts late still counts as one that came in together);
// each thread without CAP_NET_ADMIN when asked.
std::vector<std::map<std::string, double>> collectConcurrently(IPSetCount& c, int scrapes,
                                                               bool withoutNetAdmin = false) {
  std::vector<std::map<std::string, double>> got(scrapes);
  std::latch start(scrapes);
  const prom::GatherContext together{.Received = std::chrono::steady_clock::now()};
  std::vector<std::jthread> threads;
  for (auto& g : got)
    threads.emplace_back([&] {
      std::optional<WithoutNetAdmin> drop;
      if (withoutNetAdmin) {
        drop.emplace();
        EXPECT_TRUE(drop->ok);
      }
      start.arrive_and_wait();
      g = collect(c, together);
    });
  threads.clear();
  return got;
}

// Concurrent scrapes share one listing: 16 requests that came in together
// on a 200,000-entry set cost one kernel listing, whether a thread waits for
// the running listing or starts after it ended.
TEST_F(IPSetKernelTest, ConcurrentScrapesShareOneListing) {
  run("ipset create big hash:ip maxelem 300000 && ipset create small hash:ip && ipset add small 192.0.2.1");
  fillSet("big", 200000);
  auto c = newCollector();
  LogCapture log(logger::Level::Debug);
  for (const auto& g : collectConcurrently(*c, 16))
    EXPECT_EQ(g, (std::map<std::string, double>{{"big", 200000}, {"small", 1}}));
  auto listings = log.With("Listed ipsets");
  EXPECT_EQ(listings.size(), 1u);
  for (const auto& l : listings) {
    EXPECT_EQ(l.Lvl, logger::Level::Debug);
    ASSERT_NE(textField(l, "duration"), nullptr);
  }

  // A later scrape lists again: nothing is cached.
  run("ipset add small 192.0.2.2");
  EXPECT_EQ(collect(*c), (std::map<std::string, double>{{"big", 200000}, {"small", 2}}));
  EXPECT_EQ(log.With("Listed ipsets").size(), listings.size() + 1);
}

// A failed listing is logged by the scrape that ran it, not by each one
// that waited for it.
TEST_F(IPSetKernelTest, FailedSharedListingIsLoggedOncePerListing) {
  run("ipset create web hash:ip");
  auto c = newCollector();
  LogCapture log(logger::Level::Debug);
  auto got = collectConcurrently(*c, 16, /*withoutNetAdmin=*/true);
  for (const auto& g : got) EXPECT_TRUE(g.empty());
  const auto listings = log.With("Listed ipsets").size();
  EXPECT_GE(listings, 1u);
  EXPECT_EQ(log.With("Failed to list ipsets").size(), listings);
}

}  // namespace
}  // namespace vantrel::metrics
