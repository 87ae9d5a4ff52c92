// Basic authentication of the real daemon under floods and with dear
// hashes: plain HTTP over loopback in a private network namespace, the
// attacker connecting from 127.0.0.2 and the user from 127.0.0.1.
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns_environment.h"
#include "tests/support/raw_client.h"

namespace vantrel::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::uint16_t kPort = 9115;
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new PrivateNetnsEnvironment);

std::string request(const std::string& user, const std::string& password) {
  return "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: " + BasicAuthorization(user, password) + "\r\n\r\n";
}

// One GET / on a new connection from source; the status, 0 without an answer.
int get(const std::string& user, const std::string& password, const std::string& source = "127.0.0.1") {
  RawClient client(kPort, 0, source);
  if (!client.Connected() || !client.Send(request(user, password))) return 0;
  auto reply = client.Read();
  return reply ? reply->Status : 0;
}

// A bcrypt hash with its cost changed.
std::string withCost(std::string hash, const char* cost) { return hash.replace(4, 2, cost); }

using Credentials = std::pair<std::string, std::string>;

// Clients on kept-alive connections from 127.0.0.2, each request with
// credentials not sent before, until stopped (or a minute passed).
class Flood {
 public:
  Flood(int clients, std::function<Credentials(long)> credentials) : credentials(std::move(credentials)) {
    for (int i = 0; i < clients; ++i) threads.emplace_back([this] { client(); });
  }
  ~Flood() { Stop(); }

  void Stop() {
    stop = true;
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
  }
  long Answers(int status) {
    std::lock_guard lock(mutex);
    return statuses[status];
  }
  long Answers() {
    std::lock_guard lock(mutex);
    long n = 0;
    for (const auto& [status, count] : statuses) n += count;
    return n;
  }

 private:
  void client() {
    const auto until = Clock::now() + 60s;
    std::optional<RawClient> conn;
    while (!stop && Clock::now() < until) {
      if (!conn) conn.emplace(kPort, 0, "127.0.0.2");
      auto [user, password] = credentials(next++);
      std::optional<HttpReply> reply;
      if (conn->Connected() && conn->Send(request(user, password))) reply = conn->Read();
      if (!reply) {
        conn.reset();
        std::this_thread::sleep_for(1ms);
        continue;
      }
      std::lock_guard lock(mutex);
      ++statuses[reply->Status];
    }
  }

  std::function<Credentials(long)> credentials;
  std::atomic<long> next = 0;
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::map<int, long> statuses;
  std::vector<std::thread> threads;
};

class AuthDaemonTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    probeHash = new std::string(BcryptHash("probe-password", 10));
    scraperHash = new std::string(BcryptHash("secret", 10));
  }
  static void TearDownTestSuite() {
    delete probeHash;
    delete scraperHash;
  }

  void writeWeb(const std::string& users) { WriteFile(dir + "/web.yml", "basic_auth_users:\n" + users); }
  std::string users() { return "  probe: " + *probeHash + "\n  scraper: " + *scraperHash + "\n"; }

  std::unique_ptr<Daemon> launch() {
    WriteFile(dir + "/vantrel.yaml",
              "port: 9115\nlog:\n  log_path: " + dir + "/vantrel.log\nweb:\n  config_file: web.yml\n");
    return std::make_unique<Daemon>(std::vector<std::string>{"", "--config", dir + "/vantrel.yaml"});
  }
  std::unique_ptr<Daemon> start() {
    auto daemon = launch();
    EXPECT_TRUE(WaitForPort(kPort, 20000)) << daemon->Stderr();
    return daemon;
  }

  // Waits until the log holds text (at most 30 s).
  bool logged(const std::string& text) {
    for (int i = 0; i < 3000; ++i) {
      if (ReadFile(dir + "/vantrel.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  static std::string* probeHash;
  static std::string* scraperHash;
  TempDir tmp;
  const std::string& dir = tmp.Path();
};

std::string* AuthDaemonTest::probeHash = nullptr;
std::string* AuthDaemonTest::scraperHash = nullptr;

// 80 clients, more than the verifier ever let wait at once, so the flood
// keeps every place it may have filled.
TEST_F(AuthDaemonTest, AFloodFromOnePeerLocksNoOneElseOut) {
  writeWeb(users());
  struct Case {
    std::string name;
    std::function<Credentials(long)> credentials;
  };
  const Case cases[] = {
      {"unknown users", [](long i) { return Credentials{"user" + std::to_string(i), "x"}; }},
      {"the probes' user, guessed passwords",
       [](long i) { return Credentials{"probe", "guess" + std::to_string(i)}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto daemon = start();  // nothing remembered: the user's check is a first one
    Flood flood(80, c.credentials);
    // Under way once it is turned away as often as it is checked.
    for (int i = 0; i < 3000 && (flood.Answers(503) < 50 || flood.Answers(401) < 2); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_GE(flood.Answers(401), 2);
    ASSERT_GE(flood.Answers(503), 50);
    EXPECT_EQ(get("scraper", "secret"), 200);
    const long during = flood.Answers();
    std::this_thread::sleep_for(50ms);
    EXPECT_GT(flood.Answers(), during);  // the flood was still going on
    flood.Stop();
    EXPECT_TRUE(daemon->Running());
  }
}

// A wrong password is answered from memory while the verifier is busy with
// a dear check, until a reload makes it the right one.
TEST_F(AuthDaemonTest, WrongPasswordsAreRememberedUntilAReload) {
  // Only its cost and salt are read: checking it costs what a real one would.
  writeWeb(users() + "  dear: " + withCost(*scraperHash, "16") + "\n");
  auto daemon = start();
  ASSERT_EQ(get("scraper", "wrong"), 401);

  RawClient dear(kPort, 0, "127.0.0.3");
  ASSERT_TRUE(dear.Connected());
  ASSERT_TRUE(dear.Send(request("dear", "wrong")));
  std::this_thread::sleep_for(300ms);  // read and begun: seconds of bcrypt
  // Answered while the dear check still runs: it did not wait for a turn.
  EXPECT_EQ(get("scraper", "wrong", "127.0.0.2"), 401);
  EXPECT_FALSE(dear.Answered());
  auto dearReply = dear.Read();
  ASSERT_TRUE(dearReply);
  EXPECT_EQ(dearReply->Status, 401);

  WriteFile(dir + "/web.yml", "basic_auth_users:\n  scraper: " + BcryptHash("wrong", 10) + "\n");
  daemon->Signal(SIGHUP);
  ASSERT_TRUE(logged("changed users")) << ReadFile(dir + "/vantrel.log");
  EXPECT_EQ(get("scraper", "wrong"), 200);
}

TEST_F(AuthDaemonTest, CostsAbove16AreRefusedAtStartAndAtReload) {
  for (const char* cost : {"17", "31"}) {
    SCOPED_TRACE(cost);
    writeWeb(users() + "  dear: " + withCost(*scraperHash, cost) + "\n");
    auto daemon = launch();
    ASSERT_TRUE(daemon->Wait(20s));
    EXPECT_EQ(daemon->ExitCode(), 1);
    EXPECT_NE(daemon->Stderr().find("line 4: basic_auth_users: user \"dear\" has a bcrypt cost of " +
                                    std::string(cost) + ", above 16"),
              std::string::npos)
        << daemon->Stderr();
    EXPECT_EQ(daemon->Stdout().find("Listening"), std::string::npos);
  }

  writeWeb(users());
  auto daemon = start();
  writeWeb(users() + "  dear: " + withCost(*scraperHash, "17") + "\n");
  daemon->Signal(SIGHUP);
  EXPECT_TRUE(logged("Failed to reload web configuration " + dir +
                     "/web.yml: line 4: basic_auth_users: user \"dear\" has a bcrypt cost of 17, above 16"))
      << ReadFile(dir + "/vantrel.log");
  // The users before it still log in.
  EXPECT_EQ(get("scraper", "secret"), 200);
}

}  // namespace
}  // namespace vantrel::testing
