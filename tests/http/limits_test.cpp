// The server's bounds on clients: the connection budget and who makes room,
// the three timeouts, the bounded worker pool. Real sockets on loopback in a
// private network namespace, with small budgets and 200 ms timeouts.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/base/unique_fd.h"
#include "lib/http/server.h"
#include "lib/http/worker_pool.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/netns_environment.h"

namespace vantrel::http {
namespace {

using testing::LoopbackServer;
using testing::RawClient;
using namespace std::chrono_literals;

[[maybe_unused]] auto* const netnsEnv = ::testing::AddGlobalTestEnvironment(new testing::PrivateNetnsEnvironment);

constexpr auto kTimeout = std::chrono::milliseconds(200);

ServerOptions smallOptions(std::size_t budget) {
  ServerOptions options;
  options.MaxConnections = budget;
  options.ReadHeaderTimeout = kTimeout;
  options.IdleTimeout = kTimeout;
  options.WriteTimeout = kTimeout;
  return options;
}

// Blocks requests for /block until released; answers everything else at once.
class Gate {
 public:
  void operator()(const Request& request, Response& response) {
    if (request.Path == "/block") {
      std::unique_lock lock(mutex);
      ++blocked;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return open; });
    }
    response.Body = "ok " + request.Path;
  }
  void WaitBlocked(int n) {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return blocked >= n; }));
  }
  void Release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }

 private:
  std::mutex mutex;
  std::condition_variable cv;
  int blocked = 0;
  bool open = false;
};

void echoPath(const Request& request, Response& response) { response.Body = request.Path; }

// Lets the serving thread take what was just sent or connected, so the
// order of waits is the order of the test's steps.
void settle() { std::this_thread::sleep_for(30ms); }

TEST(ConnectionBudgetTest, FullBudgetClosesTheLongestWaitingNeverOneInProgress) {
  Gate gate;
  ServerOptions options = smallOptions(8);
  options.IdleTimeout = 60s;
  options.ReadHeaderTimeout = 60s;
  LoopbackServer ts(std::ref(gate), options);

  std::vector<std::unique_ptr<RawClient>> c;
  for (int i = 0; i < 8; ++i) {
    c.push_back(std::make_unique<RawClient>(ts.Port()));
    ASSERT_TRUE(c.back()->Connected());
    settle();
  }
  // The two oldest have requests in progress: never closed to make room.
  ASSERT_TRUE(c[0]->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c[1]->Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitBlocked(2);
  // Bytes of a header do not renew a wait: c2 stays the longest waiting.
  ASSERT_TRUE(c[2]->Send("GET / HTTP/1.1\r\nHo"));
  // An answer written does: c3 becomes the newest.
  ASSERT_TRUE(c[3]->Send("GET /three HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(c[3]->Read());
  settle();

  // Each newcomer closes the longest-waiting idle one: c2, c4, c5.
  for (int victim : {2, 4, 5}) {
    SCOPED_TRACE(victim);
    c.push_back(std::make_unique<RawClient>(ts.Port()));
    ASSERT_TRUE(c.back()->Connected());
    EXPECT_TRUE(c[victim]->PeerClosed());
    settle();
  }
  // The newest and c3 still work.
  for (int alive : {3, 8, 10}) {
    SCOPED_TRACE(alive);
    ASSERT_TRUE(c[alive]->Send("GET /alive HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto reply = c[alive]->Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "ok /alive");
  }
  gate.Release();
  for (int busy : {0, 1}) {
    auto reply = c[busy]->Read();
    ASSERT_TRUE(reply) << busy;
    EXPECT_EQ(reply->Body, "ok /block");
  }
}

TEST(ConnectionBudgetTest, NewConnectionClosedAtOnceWhenAllAreInProgress) {
  Gate gate;
  LoopbackServer ts(std::ref(gate), smallOptions(2));
  RawClient a(ts.Port());
  RawClient b(ts.Port());
  ASSERT_TRUE(a.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(b.Send("GET /block HTTP/1.1\r\nHost: x\r\n\r\n"));
  gate.WaitBlocked(2);

  RawClient refused(ts.Port());
  refused.Send("GET /x HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_FALSE(refused.Read());
  EXPECT_TRUE(refused.PeerClosed());

  gate.Release();
  auto ra = a.Read();
  auto rb = b.Read();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->Body, "ok /block");
  // Room again once the two are idle: the newcomer closes one of them.
  RawClient later(ts.Port());
  ASSERT_TRUE(later.Send("GET /later HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = later.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "ok /later");
}

// A plain socket made now, connected later: connecting needs no descriptor,
// so the test's side still works when the process is out of them.
struct LateClient {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  bool Connect(std::uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  void Send(std::string_view path) {
    std::string request = fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", path);
    ::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
  }
  // The first bytes the server sends; empty when it closes first or sends
  // nothing within the wait.
  std::string Receive(std::chrono::milliseconds wait = 10s) {
    pollfd p{fd.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return {};
    char buf[64];
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n <= 0) closed = true;
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  bool closed = false;
};

// With the process out of descriptors, accept does not stall: the
// longest-waiting connection makes room.
TEST(ConnectionBudgetTest, OutOfDescriptorsStillAccepts) {
  Gate gate;
  ServerOptions options = smallOptions(1000);
  options.IdleTimeout = 60s;
  LoopbackServer ts(std::ref(gate), options);
  std::vector<LateClient> clients(12);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit tight = before;
  tight.rlim_cur = testing::OpenDescriptorCount() + 16;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  // A few descriptors left: room for a few accepted connections.
  std::vector<UniqueFd> filler;
  for (UniqueFd fd; (fd = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));) filler.push_back(std::move(fd));
  ASSERT_GE(filler.size(), 4u);
  filler.resize(filler.size() - 4);

  constexpr int kFirst = 8;
  for (int i = 0; i < kFirst; ++i) {
    ASSERT_TRUE(clients[i].Connect(ts.Port()));
    settle();
  }
  // The oldest made room for the newest.
  clients[0].Receive(1s);
  EXPECT_TRUE(clients[0].closed) << "the oldest connection was kept";
  clients[kFirst - 1].Receive(50ms);
  EXPECT_FALSE(clients[kFirst - 1].closed) << "the newest connection was closed";
  // And a newcomer is served, though the process is still out of descriptors.
  ASSERT_TRUE(clients[kFirst].Connect(ts.Port()));
  clients[kFirst].Send("/again");
  EXPECT_TRUE(clients[kFirst].Receive().starts_with("HTTP/1.1 200")) << "not served";
  filler.clear();
  ::setrlimit(RLIMIT_NOFILE, &before);
}

TEST(TimeoutTest, HeaderTrickledByteByByteIsCutAtTheReadTimeout) {
  ServerOptions options = smallOptions(8);
  options.IdleTimeout = 60s;  // only the read timeout can cut it
  LoopbackServer ts(echoPath, options);
  RawClient slow(ts.Port());
  const std::string request = "GET /slow HTTP/1.1\r\nHost: x\r\nX-Padding: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  // One byte every 50 ms: the whole header would take over 3 s, the server
  // allows 200 ms from the first byte.
  std::size_t sent = 0;
  for (; sent < request.size(); ++sent) {
    if (!slow.Send(request.substr(sent, 1))) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_LT(sent, request.size()) << "the whole header went through";
  EXPECT_FALSE(slow.Read());
  EXPECT_TRUE(slow.PeerClosed());
}

TEST(TimeoutTest, IdleConnectionsCloseAndNewOnesWork) {
  ServerOptions options = smallOptions(8);
  options.ReadHeaderTimeout = 60s;  // only the idle timeout can close them
  LoopbackServer ts(echoPath, options);
  RawClient silent(ts.Port());  // never sends
  RawClient kept(ts.Port());    // one request, then idle on keep-alive
  ASSERT_TRUE(kept.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto first = kept.Read();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Body, "/first");
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(kept.PeerClosed());

  RawClient fresh(ts.Port());
  ASSERT_TRUE(fresh.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto next = fresh.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "/next");
}

TEST(TimeoutTest, ClientThatPipelinesAndNeverReadsIsClosedAtTheWriteTimeout) {
  const std::string big(1 << 20, 'x');
  Server server("127.0.0.1:0", [&](const Request&, Response& response) { response.Body = big; }, smallOptions(8));
  LoopbackServer ts(server);
  constexpr int kRequests = 40;
  RawClient greedy(ts.Port(), /*receiveBuffer=*/4096);
  std::string requests;
  for (int i = 0; i < kRequests; ++i) requests += "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(greedy.Send(requests));
  // Reads nothing until the server has given up on the connection.
  const auto writeTimeouts = [&] {
    return server.Stats()->Closed[static_cast<std::size_t>(CloseReason::WriteTimeout)].load();
  };
  for (int i = 0; i < 3000 && writeTimeouts() == 0; ++i) std::this_thread::sleep_for(10ms);
  // Draining now ends early.
  int answered = 0;
  while (greedy.Read()) ++answered;
  EXPECT_TRUE(greedy.PeerClosed());
  EXPECT_LT(answered, kRequests);
  EXPECT_EQ(writeTimeouts(), 1u);

  RawClient polite(ts.Port());
  ASSERT_TRUE(polite.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = polite.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body.size(), big.size());
}

// 200 handlers that all wait for each other cannot finish on 4 workers, so
// the test's handlers only count: at most MaxWorkers ran at once, and every
// request was answered.
TEST(WorkerBoundTest, RequestsBeyondTheWorkersQueueAndAllAreAnswered) {
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  ServerOptions options;
  options.MaxWorkers = 4;
  LoopbackServer ts(
      [&](const Request&, Response& response) {
        int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(5ms);
        --running;
        response.Body = "done";
      }, options);
  constexpr int kClients = 200;
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<RawClient>(ts.Port()));
    ASSERT_TRUE(clients.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  int answered = 0;
  for (auto& client : clients) {
    auto reply = client->Read();
    if (reply && reply->Body == "done") ++answered;
  }
  EXPECT_EQ(answered, kClients);
  EXPECT_LE(most.load(), 4);
  EXPECT_GE(most.load(), 2) << "handlers never ran side by side";
}

// A request that queued for a worker still knows when it arrived: work shared
// between requests decides by that, not by when its handler began.
TEST(WorkerBoundTest, HandlerSeesWhenItsRequestWasRead) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions options;
  options.MaxWorkers = 1;
  std::mutex mutex;
  struct Seen {
    std::chrono::steady_clock::time_point Received;
    std::chrono::steady_clock::time_point Started;
  };
  std::vector<Seen> seen;
  LoopbackServer ts(
      [&](const Request& request, Response& response) {
        auto now = std::chrono::steady_clock::now();
        if (request.Path == "/first") released.wait();
        std::lock_guard lock(mutex);
        seen.push_back({request.Received, now});
        response.Body = "ok";
      }, options);
  RawClient first(ts.Port());
  RawClient second(ts.Port());
  ASSERT_TRUE(first.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(second.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(300ms);  // the second waits behind the first
  // Compared with the release, not a duration: a loaded machine may read
  // /second late, but still long before the only worker is free.
  const auto releasedAt = std::chrono::steady_clock::now();
  release.set_value();
  ASSERT_TRUE(first.Read());
  ASSERT_TRUE(second.Read());
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_GE(seen[1].Started, releasedAt) << "the second ran beside the first";
  EXPECT_LT(seen[1].Received, releasedAt) << "Received is when the handler began, not when the request was read";
}

TEST(WorkerBoundTest, PoolQueuesAtItsBound) {
  WorkerPool pool(std::chrono::seconds(60), 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
  std::promise<void> last;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      if (++ran == 5) last.set_value();
    }));
  }
  EXPECT_EQ(pool.Size(), 2u);
  EXPECT_EQ(ran.load(), 0) << "ran while both workers were busy";
  release.set_value();
  ASSERT_EQ(last.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(pool.Size(), 2u);
}

}  // namespace
}  // namespace vantrel::http
