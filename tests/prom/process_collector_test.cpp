#include "lib/prom/process_collector.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/unique_fd.h"
#include "lib/prom/registry.h"

namespace vantrel::prom {
namespace {

// Taken while the test binary loads, shortly after the process started.
const auto kLoaded = std::chrono::system_clock::now();

TEST(ParseProcStatTest, Lines) {
  // pid (comm) state ppid pgrp session tty tpgid flags minflt cminflt majflt
  // cmajflt utime stime cutime cstime priority nice threads itrealvalue
  // starttime vsize rss ...
  const std::string tail =
      " S 1 2 3 0 -1 4194560 100 0 0 0 250 75 0 0 20 0 4 0 123456 987654321 4321 "
      "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
  const ProcStat want{.UserTicks = 250,
                      .SystemTicks = 75,
                      .StartTicks = 123456,
                      .VirtualBytes = 987654321,
                      .ResidentPages = 4321};
  struct Case {
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      {"42 (vantrel)" + tail, true},
      // A command name may hold blanks and parentheses: only the last ')' ends it.
      {"42 (a) b (c d)" + tail, true},
      {"42 ())" + tail, true},
      {"42 (vantrel" + tail, false},
      {"42 (vantrel) S 1 2 3", false},
      {"42 (vantrel) S 1 2 3 0 -1 4194560 100 0 0 0 x 75 0 0 20 0 4 0 123456 987654321 4321\n",
       false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseProcStat(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*got, want);
    }
  }
}

TEST(ParseBootTimeTest, Lines) {
  EXPECT_EQ(ParseBootTime("cpu  1 2 3\nintr 5\nctxt 9\nbtime 1765880000\nprocesses 12\n"),
            1765880000u);
  EXPECT_EQ(ParseBootTime("btime 17"), 17u);
  EXPECT_FALSE(ParseBootTime("cpu 1 2 3\nbtimex 5\n"));
  EXPECT_FALSE(ParseBootTime("btime soon\n"));
}

// "Max open files" soft limit, or the number from a "VmRSS:  1234 kB" line.
std::string procLine(const std::string& path, const std::string& prefix) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(prefix)) return line.substr(prefix.size());
  }
  return "";
}

double kib(const std::string& field) { return std::stod(procLine("/proc/self/status", field)) * 1024; }

double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

class ProcessCollectorTest : public ::testing::Test {
 protected:
  // Family name to (type, help, value), gathered through a real registry so
  // its checks apply to what the collector describes and sends.
  struct Family {
    io::prometheus::client::MetricType type;
    std::string help;
    double value;
  };
  std::map<std::string, Family> gather() {
    GatherResult g = registry.Gather();
    EXPECT_FALSE(g.Err) << g.Err->Message;
    std::map<std::string, Family> out;
    for (const MetricFamily& f : g.Families) {
      EXPECT_EQ(f.metric_size(), 1) << f.name();
      const auto& m = f.metric(0);
      EXPECT_EQ(m.label_size(), 0) << f.name();
      double value = m.has_counter() ? m.counter().value() : m.gauge().value();
      out[f.name()] = {f.type(), f.help(), value};
    }
    return out;
  }
  void SetUp() override { ASSERT_TRUE(registry.Register(NewProcessCollector())); }
  Registry registry;
};

TEST_F(ProcessCollectorTest, FamiliesAsTheClientLibrariesNameThem) {
  using io::prometheus::client::COUNTER;
  using io::prometheus::client::GAUGE;
  const std::map<std::string, std::pair<io::prometheus::client::MetricType, std::string>> want{
      {"process_cpu_seconds_total", {COUNTER, "Total user and system CPU time spent in seconds."}},
      {"process_max_fds", {GAUGE, "Maximum number of open file descriptors."}},
      {"process_open_fds", {GAUGE, "Number of open file descriptors."}},
      {"process_resident_memory_bytes", {GAUGE, "Resident memory size in bytes."}},
      {"process_start_time_seconds", {GAUGE, "Start time of the process since unix epoch in seconds."}},
      {"process_virtual_memory_bytes", {GAUGE, "Virtual memory size in bytes."}},
  };
  auto got = gather();
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [name, typeHelp] : want) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(got.contains(name));
    EXPECT_EQ(got[name].type, typeHelp.first);
    EXPECT_EQ(got[name].help, typeHelp.second);
  }
}

TEST_F(ProcessCollectorTest, ValuesAgreeWithTheKernel) {
  // Some CPU time and a few descriptors the collector must see.
  volatile std::uint64_t spin = 0;
  while (processCpuSeconds() < 0.3) spin = spin + 1;
  auto before = gather();
  std::vector<UniqueFd> extra;
  for (int i = 0; i < 3; ++i) extra.emplace_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  // 64 MiB touched page by page must show in the resident size, in bytes.
  std::vector<char> block(64 << 20);
  for (std::size_t i = 0; i < block.size(); i += 4096) block[i] = 1;
  auto after = gather();

  EXPECT_EQ(after["process_open_fds"].value, before["process_open_fds"].value + 3);
  EXPECT_EQ(after["process_max_fds"].value,
            std::stod(procLine("/proc/self/limits", "Max open files")));

  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_SELF, &usage), 0);
  double used = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  EXPECT_GE(before["process_cpu_seconds_total"].value, 0.25);
  EXPECT_LE(after["process_cpu_seconds_total"].value, used + 0.05);

  double resident = after["process_resident_memory_bytes"].value;
  EXPECT_GE(resident - before["process_resident_memory_bytes"].value, 60.0 * (1 << 20));
  EXPECT_NEAR(resident, kib("VmRSS:"), 4.0 * (1 << 20));
  EXPECT_NEAR(after["process_virtual_memory_bytes"].value, kib("VmSize:"), 4.0 * (1 << 20));
  EXPECT_GT(after["process_virtual_memory_bytes"].value, resident);

  double loaded = std::chrono::duration<double>(kLoaded.time_since_epoch()).count();
  // Boot time is whole seconds, so allow one second either way.
  EXPECT_LE(after["process_start_time_seconds"].value, loaded + 1);
  EXPECT_GE(after["process_start_time_seconds"].value, loaded - 30);
  EXPECT_EQ(after["process_start_time_seconds"].value, before["process_start_time_seconds"].value);
  block[1] = static_cast<char>(spin);
}

}  // namespace
}  // namespace vantrel::prom
