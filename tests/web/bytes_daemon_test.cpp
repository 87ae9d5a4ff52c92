// The bytes a client can make the daemon hold, against the real binary in a
// private network namespace: bodies are never kept, answers waiting to be
// written are bounded, and a client that reads is served all along.
// Resident memory is read from /proc; nothing here is timed.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "tests/support/bcrypt.h"
#include "tests/support/daemon.h"
#include "tests/support/files.h"
#include "tests/support/http_client.h"
#include "tests/support/netns.h"
#include "tests/support/raw_client.h"

namespace vantrel {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kPort = 9115;
constexpr std::size_t kMiB = 1 << 20;

// Under AddressSanitizer freed blocks wait in a quarantine before they are
// reused, so a bound on what the daemon holds is read with that much room.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kAllocatorRoomKiB = 64 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr long kAllocatorRoomKiB = 64 * 1024;
#else
constexpr long kAllocatorRoomKiB = 0;
#endif
#else
constexpr long kAllocatorRoomKiB = 0;
#endif

// VmRSS: resident now; VmHWM: the peak so far.
long residentKiB(pid_t pid, std::string_view field = "VmRSS:") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

class BoundedBytesDaemonTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::Shell("ipset flush; ipset destroy"); }

  std::unique_ptr<testing::Daemon> start(const std::string& extra) {
    testing::WriteFile(dir + "/c.yaml", "port: 9115\nlog:\n  log_path: " + dir + "/v.log\n" + extra);
    auto d = std::make_unique<testing::Daemon>(
        std::vector<std::string>{testing::DaemonBinary(), "--config", dir + "/c.yaml"});
    EXPECT_TRUE(testing::WaitForPort(kPort, 30000)) << d->Stderr();
    return d;
  }

  testing::TempDir tmp;
  const std::string& dir = tmp.Path();
};

// 300 clients each send a 1 MiB body to the metrics path and then stall,
// reading nothing. Without authentication the bodies are read and dropped;
// with it, a request without credentials is refused from its header and
// its body never read. Either way the daemon stays small, and a client that
// asks properly is answered.
TEST_F(BoundedBytesDaemonTest, BodiesAreNeverHeld) {
  testing::WriteFile(dir + "/web.yml", "basic_auth_users:\n  scraper: " + testing::BcryptHash("secret", 4) + "\n");
  struct Case {
    std::string name;
    std::string config;
    int status;
    std::vector<std::pair<std::string, std::string>> credentials;
  };
  const Case cases[] = {
      {"plain", "", 200, {}},
      {"authentication", "web:\n  config_file: web.yml\n", 401,
       {{"Authorization", "Basic c2NyYXBlcjpzZWNyZXQ="}}},  // scraper:secret
  };
  const std::string body(kMiB, 'b');
  const std::string request = "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n" + body;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = start(c.config);
    const long idle = residentKiB(d->Pid());
    // One such request on its own is answered as if it had no body. (In the
    // flood below the kernel takes every body at once, and the daemon reads
    // them side by side: on a slow build the last ones outlast the read
    // time-out, so none of them is read for an answer.)
    testing::RawClient first(kPort);
    ASSERT_TRUE(first.Send(request) || c.status != 200);
    auto answer = first.Read();
    ASSERT_TRUE(answer) << testing::ReadFile(dir + "/v.log");
    EXPECT_EQ(answer->Status, c.status);

    constexpr int kClients = 300;
    std::vector<std::unique_ptr<testing::RawClient>> clients(kClients);
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < kClients; i += 4) {
          clients[i] = std::make_unique<testing::RawClient>(kPort, /*receiveBuffer=*/4096);
          clients[i]->Send(request);  // a refused one is closed before it all went
        }
      });
    }
    for (std::thread& s : senders) s.join();
    auto legit = testing::HttpRequest(kPort, "GET", "/metrics", c.credentials);
    ASSERT_TRUE(legit);
    EXPECT_EQ(legit->Status, 200);
    // Every body read or refused: each client answered, or closed at the
    // read time-out; then the peak is the whole flood's.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (auto& client : clients) {
      while (!client->Answered() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    }
    const long held = residentKiB(d->Pid(), "VmHWM:") - idle;
    EXPECT_LT(held, 32 * 1024 + kAllocatorRoomKiB) << "KiB above idle at the peak";
    d->Signal(SIGTERM);
    EXPECT_TRUE(d->Wait(10s));
  }
}

// Never-reading clients of a status page of several MiB, on another host
// (127.0.0.2), with the bound on waiting answers at 8 MiB: memory stays
// within the bound and what the workers were making, blocked answers are
// closed to make room, and a scrape gets its whole answer.
TEST_F(BoundedBytesDaemonTest, UnreadAnswersStayWithinTheBound) {
  {
    std::ofstream out(dir + "/restore");
    for (int i = 0; i < 20000; ++i) out << fmt::format("create blocklist-country-{:05}-v4 hash:net\n", i);
  }
  ASSERT_EQ(testing::Shell("ipset restore < " + dir + "/restore"), 0);
  auto d = start("exporter_metrics: true\nweb:\n  status_page: true\n  max_buffered_bytes: 8MiB\n");
  auto page = testing::HttpGet(kPort, "/sets");
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Status, 200);
  const std::size_t pageBytes = page->Body.size();
  ASSERT_GT(pageBytes, 2 * kMiB);
  const long idle = residentKiB(d->Pid());

  constexpr int kClients = 100;
  std::vector<std::unique_ptr<testing::RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<testing::RawClient>(kPort, /*receiveBuffer=*/4096, "127.0.0.2"));
    ASSERT_TRUE(clients.back()->Send("GET /sets HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The bound, one answer per worker, and each connection's own state.
  const long most = static_cast<long>((8 * kMiB + 8 * pageBytes) / 1024) + kClients * 32 + 16 * 1024 + kAllocatorRoomKiB;
  long peak = 0;
  for (int i = 0; i < 30; ++i) {
    peak = std::max(peak, residentKiB(d->Pid()) - idle);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(peak, most) << "KiB above idle, page of " << pageBytes << " bytes";

  auto scrape = testing::HttpGet(kPort, "/metrics");
  ASSERT_TRUE(scrape);
  EXPECT_EQ(scrape->Status, 200);
  EXPECT_NE(scrape->Body.find("vantrel_http_buffered_bytes "), std::string::npos);
  EXPECT_NE(scrape->Body.find("ipset_count{set=\"blocklist-country-19999-v4\"} 0"), std::string::npos);
  // Blocked answers made room for the scrape, or for the queue ahead of it.
  const std::string blocked = "vantrel_http_connections_closed_total{reason=\"write_blocked\"} ";
  auto at = scrape->Body.find(blocked);
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(std::stod(scrape->Body.substr(at + blocked.size())), 0);
  d->Signal(SIGTERM);
  EXPECT_TRUE(d->Wait(10s));
}

}  // namespace
}  // namespace vantrel
