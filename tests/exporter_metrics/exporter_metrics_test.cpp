// exporter_metrics: the daemon's own process metrics and build info, scraped
// from the real binary in a private network namespace.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

constexpr std::uint16_t kPort = 9115;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

constexpr const char* kOnlyIPSetCount =
    "# HELP ipset_count The total number of ipset entries\n"
    "# TYPE ipset_count gauge\n"
    "ipset_count{set=\"web\"} 1\n";

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class ExporterMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("ipset create web hash:ip && ipset add web 192.0.2.1"), 0);
  }
  void TearDown() override {
    Shell("ipset destroy web");
  }

  std::unique_ptr<Daemon> start(const std::string& extra) {
    WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n" + extra);
    auto daemon = std::make_unique<Daemon>(std::vector<std::string>{"", "--config", dir + "/c.yaml"});
    EXPECT_TRUE(WaitForPort(kPort, 10000)) << daemon->Stderr();
    return daemon;
  }

  std::string scrape() {
    auto reply = HttpGet(kPort, "/metrics");
    EXPECT_TRUE(reply && reply->Status == 200);
    return reply ? reply->Body : "";
  }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

TEST_F(ExporterMetricsTest, OffLeavesTheBodyAsItWas) {
  for (const char* extra : {"", "exporter_metrics: false\n"}) {
    SCOPED_TRACE(extra);
    auto daemon = start(extra);
    EXPECT_EQ(scrape(), kOnlyIPSetCount);
  }
}

// "name value" of every sample line without labels, and the TYPE of each family.
struct Exposition {
  std::map<std::string, double> values;
  std::map<std::string, std::string> types;
};
Exposition parse(const std::string& body) {
  Exposition out;
  std::smatch m;
  std::regex sample("^([a-z_]+) ([^ \n]+)$");
  std::regex type("^# TYPE ([a-z_]+) ([a-z]+)$");
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, sample)) out.values[m[1]] = std::stod(m[2]);
    if (std::regex_match(line, m, type)) out.types[m[1]] = m[2];
  }
  return out;
}

// The /proc/<pid>/status field in bytes ("VmRSS:   1234 kB").
double statusBytes(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1)) * 1024;
  }
  return -1;
}

TEST_F(ExporterMetricsTest, OnAddsTheProcessFamiliesAndBuildInfo) {
  double launched = nowSeconds();
  auto daemon = start("exporter_metrics: true\n");
  std::string body = scrape();
  ASSERT_NE(body.find(kOnlyIPSetCount), std::string::npos) << body;

  Exposition got = parse(body);
  const std::map<std::string, std::string> wantTypes{
      {"ipset_count", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_max_fds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"vantrel_build_info", "gauge"},
  };
  EXPECT_EQ(got.types, wantTypes) << body;

  // The daemon's own process, not anyone else's.
  EXPECT_NEAR(got.values["process_start_time_seconds"], launched, 2.0);
  EXPECT_NEAR(got.values["process_resident_memory_bytes"], statusBytes(daemon->Pid(), "VmRSS"),
              8.0 * (1 << 20));
  EXPECT_NEAR(got.values["process_virtual_memory_bytes"], statusBytes(daemon->Pid(), "VmSize"),
              8.0 * (1 << 20));
  EXPECT_GE(got.values["process_cpu_seconds_total"], 0);
  EXPECT_LT(got.values["process_cpu_seconds_total"], 60);
  // The unit raises the soft limit to the hard one; here it is at least the usual 1024.
  EXPECT_GE(got.values["process_max_fds"], 1024);
  EXPECT_GT(got.values["process_open_fds"], 3);
  EXPECT_LT(got.values["process_open_fds"], got.values["process_max_fds"]);

  // The version the landing page shows, with the value 1.
  auto page = HttpGet(kPort, "/");
  ASSERT_TRUE(page);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page->Body, m, std::regex("Version: ([^<]+)<"))) << page->Body;
  EXPECT_NE(body.find("vantrel_build_info{version=\"" + m[1].str() + "\"} 1\n"), std::string::npos)
      << body;

  // Text promtool accepts, its one lint being ipset_count's fixed name.
  WriteFile(dir + "/metrics.txt", body);
  int status = Shell("promtool check metrics < " + dir + "/metrics.txt > " + dir + "/lint 2>&1");
  std::string lint = ReadFile(dir + "/lint");
  EXPECT_TRUE(status == 0 || (status == 3 && lint ==
      "ipset_count non-histogram and non-summary metrics should not have \"_count\" suffix\n"))
      << "status " << status << ": " << lint;
}

}  // namespace
}  // namespace vantrel::testing
