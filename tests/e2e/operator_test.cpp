// The real daemon binary in a private network namespace, handled as an
// operator handles it: configuration files that cannot be used, and the
// signals a shell or a service manager sends.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns_environment.h"
#include "tests/support/raw_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9115;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class OperatorTest : public ::testing::Test {
 protected:
  std::string config(const std::string& extra = "") {
    WriteFile(configPath, "address: 127.0.0.1\nport: 9115\nlog:\n  log_path: " + logPath + "\n" + extra);
    return configPath;
  }
  std::string log() const { return ReadFile(logPath); }

  TempDir tmp;
  const std::string& dir = tmp.Path();
  const std::string configPath = dir + "/vantrel.yaml";
  const std::string logPath = dir + "/log/vantrel.log";
};

// A file that is there but cannot be used stops the start with status 1 and
// the reason last on standard error, before anything listens, and so does a
// typo inside the web: section, which decides TLS and authentication; a
// typo elsewhere only costs a warning, on standard error and in the log file.
TEST_F(OperatorTest, ConfigurationFiles) {
  const std::string base = "address: 127.0.0.1\nport: 9115\nlog:\n  log_path: " + logPath + "\n";
  struct Case {
    std::string name;
    std::function<std::string()> make;  // returns the --config path
    std::string lastLines;              // empty: the daemon starts
    bool asNobody = false;
  };
  const std::string fifo = dir + "/fifo.yaml";
  const Case cases[] = {
      {"unreadable",
       [&] {
         WriteFile(configPath, base);
         ::chmod(configPath.c_str(), 0600);  // root's; the daemon runs as nobody
         return configPath;
       },
       "Failed to read config file: open " + configPath + ": permission denied", true},
      {"directory", [&] { return dir; }, "Failed to read config file: read " + dir + ": is a directory"},
      {"fifo",
       [&] {
         ::mkfifo(fifo.c_str(), 0600);
         return fifo;
       },
       "Failed to read config file: read " + fifo + ": not a regular file"},
      {"syntax error",
       [&] {
         WriteFile(configPath, base + " bad: 1\n");
         return configPath;
       },
       "Failed to parse config file: yaml: line 5: did not find expected key"},
      {"type error",
       [&] {
         WriteFile(configPath, base + "  max_age: 7d\n");
         return configPath;
       },
       "Failed to parse config file: yaml: unmarshal errors:\n  line 5: cannot unmarshal !!str `7d` into "
       "time.Duration"},
      {"unknown key of the web section",
       [&] {
         WriteFile(configPath, base + "web:\n  config_fle: web.yml\n");
         return configPath;
       },
       "Failed to parse config file: unknown key \"web.config_fle\" at line 6"},
      {"web key given twice",
       [&] {
         WriteFile(configPath, base + "web:\n  config_file: web.yml\n  config_file: \"\"\n");
         return configPath;
       },
       "Failed to parse config file: key \"web.config_file\" given again at line 7 (first at line 6)"},
      {"unknown key",
       [&] {
         WriteFile(configPath, base + "wbe:\n  config_file: web.yml\n");
         return configPath;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir + "/log");
    std::string path = c.make();
    std::vector<std::string> args{"", "--config", path};
    if (c.asNobody) {
      args = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", DaemonBinary(),
              "--config", path};
    }
    Daemon d(args);
    if (!c.lastLines.empty()) {
      ASSERT_TRUE(d.Wait(30s)) << "still running";
      EXPECT_EQ(d.ExitCode(), 1);
      EXPECT_TRUE(d.Stderr().ends_with("\n" + c.lastLines + "\n")) << d.Stderr();
      EXPECT_EQ(d.Stdout(), "");
      EXPECT_FALSE(WaitForPort(kPort, 50));
      continue;
    }
    ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
    const std::string warning = "Unknown configuration key \\\"wbe\\\" at line 5: ignored";
    EXPECT_EQ(count(d.Stderr(), warning), 1u) << d.Stderr();
    EXPECT_EQ(count(log(), "Unknown configuration key \"wbe\" at line 5: ignored"), 1u) << log();
    d.Signal(SIGTERM);
    ASSERT_TRUE(d.Wait(10s));
    EXPECT_EQ(d.ExitCode(), 0);
  }
}

// A hangup reloads: a good file takes effect at once with one info line; a
// broken one leaves the running configuration with one error line; a new
// port waits for a restart, with one warning. Errors and warnings reach
// both standard error and the log file.
TEST_F(OperatorTest, HangupReloads) {
  Daemon d({"", "--config", config()});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  auto metrics = [] {
    auto reply = HttpGet(kPort, "/metrics");
    return reply ? reply->Body : std::string("no answer");
  };
  ASSERT_EQ(metrics().find("ipset_up"), std::string::npos);

  struct Step {
    std::string extra;
    std::string line;    // the one line the reload logs
    bool everywhere;     // on standard error too
    bool extended;       // ipset_up served afterwards
    bool taken;          // the new configuration is in force
  };
  const Step steps[] = {
      {"ipset:\n  extended_metrics: true\n", "Reloaded config file from: " + configPath, false, true, true},
      {"ipset:\n  extended_metrics: [\n",
       "Failed to parse config file: yaml: line 7: did not find expected node content; keeping the running "
       "configuration",
       true, true, false},
      {"  max_size: 10XB\n",
       "Parsing log size failed: unhandled size name: xb; keeping the running configuration", true, true, false},
      {"ipset:\n  extended_metrics: false\nport: 9116\n",
       "Config file " + configPath + ": port changed; that takes effect at the next restart", true, false, true},
  };
  std::size_t taken = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.extra);
    config(s.extra);
    d.Signal(SIGHUP);
    if (s.taken) ++taken;
    // The line reaches the log file and standard error one after the other:
    // wait for both before counting either. A warning comes before the new
    // configuration is in force; the "Reloaded" line after it.
    auto logged = [&] {
      return count(log(), s.line) > 0 && (!s.everywhere || count(d.Stderr(), s.line) > 0) &&
             count(log(), "Reloaded config file from: ") == taken;
    };
    for (int i = 0; i < 3000 && !logged(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(count(log(), s.line), 1u) << log();
    EXPECT_EQ(count(d.Stderr(), s.line), s.everywhere ? 1u : 0u) << d.Stderr();
    EXPECT_TRUE(d.Running());
    EXPECT_EQ(metrics().find("ipset_up") != std::string::npos, s.extended);
  }
  EXPECT_FALSE(WaitForPort(9116, 50));
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(10s));
  EXPECT_EQ(d.ExitCode(), 0);
}

// The web section's timeouts follow a reload: a connection that sends
// nothing is closed after the new idle timeout, not the old five minutes.
TEST_F(OperatorTest, HangupAppliesTheWebTimeouts) {
  Daemon d({"", "--config", config()});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  config("web:\n  idle_timeout: 200ms\n  read_header_timeout: 200ms\n");
  d.Signal(SIGHUP);
  for (int i = 0; i < 3000 && count(log(), "Reloaded config file from") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(log(), "Reloaded config file from"), 1u) << log();
  EXPECT_EQ(log().find("takes effect at the next restart"), std::string::npos) << log();
  RawClient silent(kPort);
  ASSERT_TRUE(silent.Connected());
  // Read waits at most 30 s; the old timeout was five minutes.
  EXPECT_EQ(silent.ReadUntilClosed(), "");
  EXPECT_TRUE(silent.PeerClosed());
}

// A lower web.max_connections bounds the connections that come after a
// reload: with room for one, a second connection evicts an idle first one.
TEST_F(OperatorTest, HangupLowersTheConnectionBudget) {
  Daemon d({"", "--config", config("web:\n  max_connections: 3\n")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  const std::string request = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  auto stillServed = [&](RawClient& client) {
    if (!client.Send(request)) return false;
    auto reply = client.Read();
    return reply && reply->Status == 200;
  };
  {
    RawClient first(kPort), second(kPort);
    ASSERT_TRUE(first.Connected() && second.Connected());
    EXPECT_TRUE(stillServed(second));
    EXPECT_TRUE(stillServed(first));
  }
  config("web:\n  max_connections: 1\n");
  d.Signal(SIGHUP);
  for (int i = 0; i < 3000 && count(log(), "Reloaded config file from") == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(count(log(), "Reloaded config file from"), 1u) << log();
  RawClient first(kPort);
  ASSERT_TRUE(stillServed(first));
  RawClient second(kPort);
  EXPECT_TRUE(stillServed(second));
  EXPECT_TRUE(first.PeerClosed());
}

// Signals a shell or a broken pipe sends, while scrapes run: the daemon
// keeps serving.
TEST_F(OperatorTest, StraySignalsDuringScrapes) {
  Daemon d({"", "--config", config("ipset:\n  max_listing_share: 1\n")});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  std::atomic<bool> stop = false;
  std::atomic<int> failed = 0, served = 0;
  std::thread scraper([&] {
    do {  // at least once, however late this thread starts
      auto reply = HttpGet(kPort, "/metrics");
      (reply && reply->Status == 200 ? served : failed)++;
    } while (!stop);
  });
  for (int round = 0; round < 20; ++round) {
    for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGHUP}) d.Signal(sig);
    std::this_thread::sleep_for(5ms);
  }
  stop = true;
  scraper.join();
  EXPECT_TRUE(d.Running()) << d.Stderr();
  EXPECT_EQ(failed, 0);
  EXPECT_GT(served, 0);
  d.Signal(SIGTERM);
  ASSERT_TRUE(d.Wait(10s));
  EXPECT_EQ(d.ExitCode(), 0);
}

}  // namespace
}  // namespace vantrel::testing
