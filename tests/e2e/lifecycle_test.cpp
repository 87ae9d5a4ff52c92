// The real daemon binary, started inside a private network namespace: its
// routes, its stop sequence and its exit statuses as an operator sees them.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/base/unique_fd.h"
#include "tests/support/daemon.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/netns_environment.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;

// The same number is written out in config() and in the expected messages, so they have to change
// together.
constexpr std::uint16_t kPort = 9115;

// Registered during static initialisation, before the tests run. Gtest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

// Each test writes its configuration and log into its own folder and starts the daemon on the one
// shared port.
class LifecycleTest : public ::testing::Test {
 protected:
  // A configuration file in the test's own folder; extra YAML lines appended.
  std::string config(const std::string& extra = "") {
    // The extra text follows directly on the log section. Indented by two spaces, as in "
    // max_size: 10XB", it adds a key to that section; without indentation, as in "metricsPath: /",
    // it starts a new top-level key.
    std::string path = dir + "/vantrel.yaml";
    WriteFile(path, "port: 9115\nlog:\n  log_path: " + logPath() + "\n" + extra);
    return path;
  }
  std::string logPath() const { return dir + "/log/vantrel.log"; }
  // Reads the file again on each call, so what is compared is the log as it stands at that moment.
  std::string log() const { return ReadFile(logPath()); }

  TempDir tmp;
  const std::string& dir = tmp.Path();
};

// Positions of each text in order; -1 where missing.
::testing::AssertionResult inOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Each search starts where the last match ended. A text listed twice must therefore occur twice,
  // and other output may stand between the parts.
  std::size_t pos = 0;
  for (const std::string& p : parts) {
    std::size_t at = text.find(p, pos);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure() << "missing (in order): " << p << "\n--- in:\n" << text;
    }
    pos = at + p.size();
  }
  return ::testing::AssertionSuccess();
}

TEST_F(LifecycleTest, HealthzAnswersEveryMethodAlike) {
  Daemon d({"", "--config", config()});
  // Requests sent before the port is open would fail for the wrong reason, so the test stops here
  // if the daemon does not come up.
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
  const std::string want = R"({"status":"ok","message":"vantrel is running normally."})" "\n";
  for (std::string method : {"GET", "POST", "HEAD"}) {
    SCOPED_TRACE(method);
    auto reply = HttpRequest(kPort, method, "/healthz");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 200);
    EXPECT_EQ(reply->Headers["content-type"], "application/json");
    // HEAD gets the same status and content type as the others, but no body.
    EXPECT_EQ(reply->Body, method == "HEAD" ? "" : want);
  }
}

TEST_F(LifecycleTest, RoutesAndCanonicalPaths) {
  Daemon d({"", "--config", config()});
  ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();

  // A trailing slash or a longer path is not mapped to the route it resembles; it gets the plain
  // 404.
  for (std::string path : {"/healthz/", "/nothing-here", "/metrics/x"}) {
    SCOPED_TRACE(path);
    auto reply = HttpGet(kPort, path);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, 404);
    EXPECT_EQ(reply->Body, "404 page not found\n");
    EXPECT_EQ(reply->Headers["x-content-type-options"], "nosniff");
  }
  // A doubled slash is answered with a redirect to the cleaned path, and the query has to survive
  // it.
  auto moved = HttpGet(kPort, "//healthz?x=1");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Status, 301);
  EXPECT_EQ(moved->Headers["location"], "/healthz?x=1");
}

TEST_F(LifecycleTest, StopsOnSignalWithTheDocumentedSequence) {
  struct Case {
    int sig;
    std::string text;
  };
  // The text is the signal's name as the log spells it.
  for (const Case& c : {Case{SIGTERM, "terminated"}, Case{SIGINT, "interrupt"}}) {
    SCOPED_TRACE(c.text);
    // Without this, the second run's search could be satisfied by lines the first run logged.
    std::filesystem::remove_all(dir + "/log");
    Daemon d({"", "--config", config()});
    ASSERT_TRUE(WaitForPort(kPort, 30000)) << d.Stderr();
    d.Signal(c.sig);
    ASSERT_TRUE(d.Wait(10s)) << "still running after the signal";
    EXPECT_EQ(d.ExitCode(), 0) << d.Stderr();
    std::string out = d.Stdout();
    // Compared whole: the second message ends without a newline.
    EXPECT_EQ(out, "Listening and serving vantrel on [http://0.0.0.0:9115]\nShutting down server...");
    // These texts are matched character for character, including their spelling and the two spaces
    // in "Runing  vantrel".
    EXPECT_TRUE(inOrder(log(), {"Server is running on 0.0.0.0:9115",
                                "vantrel sucessfully setup. SetUp running.",
                                "Runing  vantrel",
                                "service received signal: " + c.text,
                                "Stopping Server",
                                "Shutting down server...",
                                "Server gracefully stopped",
                                "Exit exporter server completed"}));
  }
}

TEST_F(LifecycleTest, PortInUseEndsWithStatusOne) {
  // The test holds the port itself until its end, on all addresses like the daemon's 0.0.0.0.
  // There is no WaitForPort below, since this listener would answer it.
  UniqueFd taken{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  int one = 1;  // earlier tests leave the port in TIME_WAIT
  ::setsockopt(taken.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(kPort);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);

  Daemon d({"", "--config", config()});
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 1);
  std::string err = d.Stderr();
  ASSERT_FALSE(err.empty());
  // Searching from size() - 2 steps over the final newline: in "a\nb\n" it finds index 1 and
  // yields "b\n". With a single line rfind gives npos, and adding 1 wraps to 0, the whole text.
  std::string last = err.substr(err.rfind('\n', err.size() - 2) + 1);
  EXPECT_NE(last.find("address already in use"), std::string::npos) << err;
  // The failed listen still goes through the full stop sequence, in this order.
  EXPECT_TRUE(inOrder(log(), {"ListenAndServe Error: ", "Run error: ", "Stopping Server",
                              "Shutting down server...", "Server gracefully stopped",
                              "Exit exporter server completed"}));
}

TEST_F(LifecycleTest, RefusedLogSectionStopsBeforeListening) {
  Daemon d({"", "--config", config("  max_size: 10XB\n")});
  ASSERT_TRUE(d.Wait(30s));
  EXPECT_EQ(d.ExitCode(), 1);
  std::string err = d.Stderr();
  // The SetUp error is listed twice because it has to appear twice; after both, the bare reason
  // has to start a line of its own.
  EXPECT_TRUE(inOrder(err, {"level=error msg=\"Parsing log size failed: unhandled size name: xb\"",
                            "level=error msg=\"SetUp error: unhandled size name: xb\"",
                            "level=error msg=\"SetUp error: unhandled size name: xb\"",
                            "\nunhandled size name: xb\n"}));
  // Not even the listening announcement may have been printed.
  EXPECT_EQ(d.Stdout(), "");
}

// "/healthz" is refused where the metrics route is made; "/" and the icon's
// path where their own routes are, after the announcement.
TEST_F(LifecycleTest, ReservedMetricsPathStopsBeforeListening) {
  struct Case {
    std::string path;
    // Whether the announcement reaches stdout before the path is refused.
    bool announced;
  };
  for (const Case& c : {Case{"/healthz", false}, Case{"/", true}, Case{"/favicon.ico", true}}) {
    SCOPED_TRACE(c.path);
    std::filesystem::remove_all(dir + "/log");
    Daemon d({"", "--config", config("metricsPath: " + c.path + "\n")});
    ASSERT_TRUE(d.Wait(30s));
    EXPECT_EQ(d.ExitCode(), 1);
    const std::string why =
        "invalid metrics path \"" + c.path + "\": the path is taken by another route";
    // The reason has to be the very last line on stderr, with nothing in front of it.
    EXPECT_TRUE(d.Stderr().ends_with("\n" + why + "\n")) << d.Stderr();
    EXPECT_EQ(d.Stdout(), c.announced ? "Listening and serving vantrel on [http://0.0.0.0:9115]\n" : "");
    EXPECT_NE(log().find("SetUp error: " + why), std::string::npos) << log();
    EXPECT_EQ(log().find("Server is running on"), std::string::npos) << log();
    // The process has already ended, so a short wait is enough to show that the port stays closed.
    EXPECT_FALSE(WaitForPort(kPort, 50));
  }
}

}  // namespace
}  // namespace vantrel::testing
