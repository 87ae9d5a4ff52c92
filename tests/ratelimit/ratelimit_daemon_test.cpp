// The daemon with rate limiting on, inside a private network namespace: the
// limit applies to every route, and a bad limit only costs a log line.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

// Must match the port that config() writes into the file.
constexpr std::uint16_t kPort = 9115;

// Registered during static initialization, before the tests run; the framework takes ownership of
// the environment.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

class RateLimitDaemonTest : public ::testing::Test {
 protected:
  std::string config() {
    std::string path = dir + "/vantrel.yaml";
    WriteFile(path, "port: 9115\nlog:\n  log_path: " + logPath() + "\n");
    return path;
  }
  std::string logPath() const { return dir + "/vantrel.log"; }

  TempDir tmp;
  // Bound to the path held by tmp, so tmp has to be declared first.
  const std::string& dir = tmp.Path();
};

TEST_F(RateLimitDaemonTest, EmptyBucketAnswers429OnEveryRoute) {
  Daemon d({"", "--config", config(), "--use_ratelimit", "--rate_limit_size=3", "--rate_limit_interval=1h"});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << "running: " << d.Running() << "\n" << d.Stdout() << d.Stderr();
  // WaitForPort's connection sent no request, so all three tokens are left.
  for (const std::string target : {"/healthz", "/", "/favicon.ico"}) {
    auto ok = HttpGet(kPort, target);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Status, 200) << target;
  }
  // The hour-long interval keeps the bucket empty here. An unknown path and a POST get the same
  // 429, so the limit is applied ahead of any answer that depends on route or method.
  for (const std::string target : {"/healthz", "/metrics", "/", "/nowhere", "//healthz"}) {
    SCOPED_TRACE(target);
    auto refused = HttpRequest(kPort, "POST", target);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Status, 429);
    EXPECT_EQ(refused->Headers["content-type"], "text/html");
    EXPECT_EQ(refused->Body, "rate limited");
  }
}

TEST_F(RateLimitDaemonTest, InvalidLimitIsLoggedAndNothingIsLimited) {
  struct Case {
    std::string option;
    std::string logged;
  };
  const Case cases[] = {
      {"--rate_limit_size=0", "ratelimit middleware init error: limit must be greater than zero"},
      {"--rate_limit_interval=0s", "ratelimit middleware init error: invalid limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    // Both cases log to the same path, so the old file is removed to keep the search below to this
    // run.
    std::filesystem::remove(logPath());
    Daemon d({"", "--config", config(), "--use_ratelimit", c.option});
    ASSERT_TRUE(WaitForPort(kPort, 30000)) << "running: " << d.Running() << "\n" << d.Stdout() << d.Stderr();
    // Taken literally, a size of zero would refuse the very first request.
    for (int i = 0; i < 20; ++i) {
      auto reply = HttpGet(kPort, "/healthz");
      ASSERT_TRUE(reply);
      ASSERT_EQ(reply->Status, 200) << i;
    }
    const std::string log = ReadFile(logPath());
    const auto at = log.find(c.logged);
    ASSERT_NE(at, std::string::npos) << log;
    // Searching from one past the first match finds a second occurrence, if there is one.
    EXPECT_EQ(log.find(c.logged, at + 1), std::string::npos) << "logged twice:\n" << log;
    // Finds the start of the matching line; with no newline before it, the message is on the first
    // line and the comparison starts at offset 0.
    const auto lineStart = log.rfind('\n', at);
    EXPECT_EQ(log.compare(lineStart == std::string::npos ? 0 : lineStart + 1, 7, "[ERROR]"), 0) << log;
    // The next case needs the same port, so this daemon has to be gone first, and it must exit
    // with 0 on SIGTERM.
    d.Signal(SIGTERM);
    ASSERT_TRUE(d.Wait(std::chrono::seconds(10)));
    EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
  }
}

}  // namespace
}  // namespace vantrel::testing
