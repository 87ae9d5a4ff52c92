// The web section: decoding, the checks that replace or lower its values,
// the open-file limit, and the daemon wiring them into its HTTP server.

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>

#include "lib/yaml/decode.h"
#include "src/exporter/config.h"
#include "src/exporter/config_schema.h"
#include "src/server/web_options.h"
#include "src/utils/open_files.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"
#include "tests/support/raw_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetnsEnvironment);

TEST(WebConfigTest, Decoding) {
  struct Case {
    std::string yaml;
    exporter::WebConfig want;
    bool typeError = false;
  };
  const Case cases[] = {
      {"port: 1\n", {}},
      {"web:\n", {}},
      {"web:\n  max_connections: 8\n  read_header_timeout: 200ms\n  idle_timeout: 1m30s\n  write_timeout: 2s\n",
       {.MaxConnections = 8, .ReadHeaderTimeout = 200ms, .IdleTimeout = 90s, .WriteTimeout = 2s}},
      {"web:\n  idle_timeout: 500\n", {.IdleTimeout = 500ns}},  // a bare number is nanoseconds
      {"web:\n  max_buffered_bytes: 64MiB\n", {.MaxBufferedBytes = "64MiB"}},
      {"web:\n  max_connections: many\n", {}, true},
      {"web:\n  write_timeout: soon\n", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    exporter::Config config = exporter::kDefaultConfig;
    auto decoded = yaml::Unmarshal(c.yaml, exporter::ConfigFields(), config);
    EXPECT_EQ(!decoded, c.typeError) << (decoded ? "" : decoded.error().Message);
    if (!c.typeError) {
      EXPECT_EQ(config.Web, c.want);
    }
  }
}

TEST(WebConfigTest, OutOfRangeValuesGetDefaultsWithOneWarningEach) {
  constexpr auto kNoLimit = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    exporter::WebConfig web;
    std::uint64_t fileLimit;
    std::size_t wantBudget;
    std::chrono::nanoseconds wantIdle;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"defaults", {}, 65536, 1024, 5min, {}},
      {"smallest accepted", {.MaxConnections = 1, .IdleTimeout = 1ms}, kNoLimit, 1, 1ms, {}},
      {"zero budget", {.MaxConnections = 0}, kNoLimit, 1024, 5min,
       {"Invalid web.max_connections 0: must be greater than zero; using 1024"}},
      {"negative budget", {.MaxConnections = -5}, kNoLimit, 1024, 5min,
       {"Invalid web.max_connections -5: must be greater than zero; using 1024"}},
      {"nanoseconds", {.IdleTimeout = 500ns}, kNoLimit, 1024, 5min,
       {"Invalid web.idle_timeout 500ns: must be at least 1ms; using 5m"}},
      {"just under a millisecond", {.IdleTimeout = 999us}, kNoLimit, 1024, 5min,
       {"Invalid web.idle_timeout 999us: must be at least 1ms; using 5m"}},
      {"negative", {.ReadHeaderTimeout = -3s, .WriteTimeout = 0ns}, kNoLimit, 1024, 5min,
       {"Invalid web.read_header_timeout -3s: must be at least 1ms; using 10s",
        "Invalid web.write_timeout 0s: must be at least 1ms; using 30s"}},
      {"budget over the limit", {.MaxConnections = 5000}, 1024, 960, 5min,
       {"web.max_connections 5000 is more than the open-file limit 1024 allows (64 kept for the daemon's own files); "
        "using 960"}},
      {"unreadable buffered bytes", {.MaxBufferedBytes = "lots"}, kNoLimit, 1024, 5min,
       {"Invalid web.max_buffered_bytes \"lots\": strconv.ParseFloat: parsing \"\": invalid syntax; using 32MiB"}},
      {"no buffered bytes", {.MaxBufferedBytes = "0"}, kNoLimit, 1024, 5min,
       {"Invalid web.max_buffered_bytes \"0\": must be greater than zero; using 32MiB"}},
      {"tiny limit", {}, 100, 50, 5min,
       {"web.max_connections 1024 is more than the open-file limit 100 allows (64 kept for the daemon's own files); "
        "using 50"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server::WebLimits got = server::CheckWebConfig(c.web, c.fileLimit);
    EXPECT_EQ(got.Options.MaxConnections, c.wantBudget);
    EXPECT_EQ(got.Options.IdleTimeout, c.wantIdle);
    EXPECT_GE(got.Options.ReadHeaderTimeout, 1ms);
    EXPECT_GE(got.Options.WriteTimeout, 1ms);
    EXPECT_EQ(got.Options.MaxBufferedBytes, c.web.MaxBufferedBytes == "64MiB" ? 64u << 20 : 32u << 20);
    EXPECT_EQ(got.Warnings, c.warnings);
  }
}

TEST(OpenFileLimitTest, SoftLimitIsRaisedToTheHardLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max < 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  rlimit lowered = before;
  lowered.rlim_cur = 128;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  auto raised = utils::RaiseOpenFileLimit();
  rlimit after{};
  ::getrlimit(RLIMIT_NOFILE, &after);
  ::setrlimit(RLIMIT_NOFILE, &before);
  ASSERT_TRUE(raised) << raised.error().Message;
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(before.rlim_max));
}

// The daemon started with a soft limit of 90 and a hard one of 100: it
// raises the first, lowers its budget to fit, warns about the bad timeout
// once, and its idle timeout closes a silent connection.
TEST(WebDaemonTest, LimitsReachTheServer) {
  const testing::TempDir tmp;
  const std::string& dir = tmp.Path();
  std::string log = dir + "/vantrel.log";
  testing::WriteFile(dir + "/vantrel.yaml", "port: 9115\nlog:\n  log_path: " + log +
                                                "\nweb:\n  idle_timeout: 300ms\n  write_timeout: 5\n");
  testing::Daemon d({"/usr/bin/prlimit", "--nofile=90:100", testing::DaemonBinary(), "--config",
                     dir + "/vantrel.yaml"});
  ASSERT_TRUE(testing::WaitForPort(9115, 30000)) << d.Stdout() << d.Stderr();
  auto health = testing::HttpGet(9115, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->Status, 200);

  std::string limits = testing::ReadFile("/proc/" + std::to_string(d.Pid()) + "/limits");
  EXPECT_NE(limits.find("Max open files            100                  100"), std::string::npos) << limits;

  std::string text = testing::ReadFile(log);
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("[WARNING]"), 2u) << text;
  EXPECT_EQ(count("Invalid web.write_timeout 5ns: must be at least 1ms; using 30s"), 1u) << text;
  EXPECT_EQ(count("web.max_connections 1024 is more than the open-file limit 100 allows"), 1u) << text;

  // A connection that never sends is closed after the configured 300 ms.
  testing::RawClient silent(9115);
  ASSERT_TRUE(silent.Connected());
  EXPECT_TRUE(silent.PeerClosed()) << "not closed by the server";
  EXPECT_EQ(silent.Pending(), 0u);

  d.Signal(SIGTERM);
  EXPECT_TRUE(d.Wait(10s));
  EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
}

}  // namespace
}  // namespace vantrel
