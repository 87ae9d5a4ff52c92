// The HTTP server's TLS connections and its gate, over loopback: the
// handshake's bound, place in the budget and threads, and a gate that
// answers later.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "lib/http/server.h"
#include "lib/webconfig/tls_context.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_client.h"
#include "tests/support/netns.h"
#include "tests/support/pki.h"

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;

// Connects and sends nothing, so a TLS server is left waiting for a ClientHello until the caller
// writes. A failed connect is recorded as a test failure, but the descriptor is still returned.
UniqueFd connectTo(std::uint16_t port) {
  UniqueFd fd{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// True when the server closed the connection within the wait.
bool closedWithin(const UniqueFd& fd, std::chrono::milliseconds wait) {
  pollfd p{fd.get(), POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
  char c;
  // An orderly close reads as 0 and a reset as -1. If the server sent data instead, the read gives
  // 1 and the connection does not count as closed.
  return ::recv(fd.get(), &c, 1, MSG_DONTWAIT) <= 0;
}

// libcurl's write callback; out is the string set as CURLOPT_WRITEDATA. Returning anything but
// size * n would make curl abort the transfer.
std::size_t append(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// GET over TLS; the status, or 0 when there was no answer.
long tlsGet(std::uint16_t port, const std::string& ca, std::string* body = nullptr) {
  const CPtr<CURL, curl_easy_cleanup> owner(curl_easy_init());
  CURL* c = owner.get();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  // Takes the body when the caller passes no string, as append dereferences its target.
  std::string sink;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, body ? body : &sink);
  long status = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// Runs one server per test on a loopback port the kernel picks. A test calls start once, with a
// setup and perhaps a gate, then talks to the returned port and reads handled or the server's
// counters.
class TlsServerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // serving is null when a test ended before start. The shutdown result is dropped because the
    // test's own checks are over.
    if (serving) (void)serving->Shutdown(2s);
    serving.reset();
  }

  // Clients verify the server against pki.CaCert, so the certificate used here has to chain to it;
  // otherwise the transfer fails and tlsGet returns 0.
  std::shared_ptr<ConnectionSetup> tlsSetup() {
    webconfig::TlsSettings s;
    s.CertFile = pki.ServerCert;
    s.KeyFile = pki.ServerKey;
    auto ctx = webconfig::NewTlsContext(s);
    EXPECT_TRUE(ctx);
    auto setup = std::make_shared<ConnectionSetup>();
    setup->Tls = *ctx;
    return setup;
  }

  std::uint16_t start(ServerOptions options, std::shared_ptr<ConnectionSetup> setup, Gate gate = {}) {
    // TLS is switched on by the setup having a context. The callback then hands out this same
    // setup each time it is asked.
    bool tls = setup->Tls != nullptr;
    return start(options, [setup] { return setup; }, std::move(gate), tls);
  }

  // Takes the setup as a callback, so a test can record which thread asks for it or hold that
  // thread up. The callback is not run here, so the caller has to say whether it is for TLS.
  std::uint16_t start(ServerOptions options, std::function<std::shared_ptr<const ConnectionSetup>()> setup,
                      Gate gate, bool tls) {
    ServerSetup made{.Address = "127.0.0.1:0",
                     .Handler =
                         [this](const Request&, Response& r) {
                           ++handled;
                           r.Body = "hello";
                         },
                     .Options = options,
                     .Security = Security{.Setup = std::move(setup), .Tls = tls}};
    // An empty Gate is left out, so the server then runs with no gate at all.
    if (gate) made.Gates.push_back(std::move(gate));
    server = std::make_unique<Server>(std::move(made));
    serving = std::make_unique<testing::LoopbackServer>(*server);
    return serving->Port();
  }

  std::unique_ptr<Server> server;
  std::unique_ptr<testing::LoopbackServer> serving;  // goes before server
  // Raised by the handler while the test reads it from its own thread, hence atomic.
  std::atomic<int> handled = 0;
  const testing::TestPki& pki = testing::SharedPki();
};

// Two clients stall and a third speaks plain HTTP. The idle timeout is an hour, so it cannot be
// what closes the stalled ones; only the 200 ms header timeout is short enough.
TEST_F(TlsServerTest, HandshakeIsBoundedByTheReadTimeoutFromAccept) {
  ServerOptions options;
  options.ReadHeaderTimeout = 200ms;
  options.IdleTimeout = 1h;
  auto port = start(options, tlsSetup());
  UniqueFd silent = connectTo(port);
  UniqueFd partial = connectTo(port);
  // Three of the five bytes of a TLS record header: the server has input but cannot finish reading
  // the record.
  ASSERT_EQ(::send(partial.get(), "\x16\x03\x01", 3, MSG_NOSIGNAL), 3);  // a ClientHello begins
  UniqueFd plain = connectTo(port);
  // The letter G is no TLS record type, so this handshake fails on its input instead of running
  // into the timeout.
  ASSERT_EQ(::send(plain.get(), "GET / HTTP/1.1\r\n\r\n", 18, MSG_NOSIGNAL), 18);
  EXPECT_TRUE(closedWithin(silent, 5s));
  EXPECT_TRUE(closedWithin(partial, 5s));
  EXPECT_TRUE(closedWithin(plain, 5s));
  EXPECT_EQ(tlsGet(port, pki.CaCert), 200);
  // Counted once each, by what ended them.
  auto closedBy = [&](CloseReason why) {
    return server->Stats()->Closed[static_cast<std::size_t>(why)].load();
  };
  // curl can return before the server has counted the client's close, so this waits up to 10 s
  // (1000 x 10 ms).
  for (int i = 0; i < 1000 && closedBy(CloseReason::Client) == 0; ++i) std::this_thread::sleep_for(10ms);
  // silent and partial make the two timeouts, plain the failed handshake, and the curl client the
  // one ordinary close.
  EXPECT_EQ(closedBy(CloseReason::ReadTimeout), 2u);
  EXPECT_EQ(closedBy(CloseReason::HandshakeFailed), 1u);
  EXPECT_EQ(closedBy(CloseReason::Client), 1u);
  EXPECT_EQ(closedBy(CloseReason::Evicted), 0u);
}

// Two silent connections fill the budget of 2, so the curl client gets in only if one of them
// goes. With a read timeout of an hour, neither leaves by itself.
TEST_F(TlsServerTest, ConnectionsInTheirHandshakeMakeRoomForNewOnes) {
  ServerOptions options;
  options.MaxConnections = 2;
  options.ReadHeaderTimeout = 1h;
  auto port = start(options, tlsSetup());
  UniqueFd oldest = connectTo(port);
  std::this_thread::sleep_for(100ms);  // accepted in this order
  UniqueFd newer = connectTo(port);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(tlsGet(port, pki.CaCert), 200);
  EXPECT_TRUE(closedWithin(oldest, 5s));
  // Here the poll is meant to run its full 200 ms: one new connection costs one old one, not both.
  EXPECT_FALSE(closedWithin(newer, 200ms));
  EXPECT_EQ(server->Stats()->Closed[static_cast<std::size_t>(CloseReason::Evicted)], 1u);
}

TEST_F(TlsServerTest, GateThatAnswersLaterHoldsNoWorker) {
  ServerOptions options;
  // With a single worker, a request that kept it while waiting at the gate would stall the fourth
  // request below.
  options.MaxWorkers = 1;
  std::mutex mutex;
  std::vector<GateDone> held;
  // The gate decides by calling done, inside the call or later from a kept copy of it. nullopt
  // lets the request through to the handler; a Response is sent in the handler's place.
  Gate gate = [&](const Request& request, GateDone done) {
    if (request.Get("X-Pass")) return done(std::nullopt);  // at once, inside the call
    std::lock_guard lock(mutex);
    held.push_back(std::move(done));
  };
  auto port = start(options, tlsSetup(), gate);
  std::vector<std::future<long>> waiting;
  for (int i = 0; i < 3; ++i) {
    // tlsGet blocks until the gate has answered, so each call needs its own thread. Its 10 s limit
    // also covers the time spent held.
    waiting.push_back(std::async(std::launch::async, [&] { return tlsGet(port, pki.CaCert); }));
  }
  // Sleeps outside the lock: the gate takes it to hold a request.
  const auto heldCount = [&] {
    std::lock_guard lock(mutex);
    return held.size();
  };
  for (int i = 0; i < 3000 && heldCount() < 3; ++i) std::this_thread::sleep_for(10ms);
  // All three have to be at the gate before the fourth goes out, or its success would prove
  // nothing.
  ASSERT_EQ(heldCount(), 3u);
  // Three requests wait at the gate; the one worker still serves a fourth.
  const CPtr<CURL, curl_easy_cleanup> owner(curl_easy_init());
  CURL* c = owner.get();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  const CPtr<curl_slist, curl_slist_free_all> headerList(curl_slist_append(nullptr, "X-Pass: 1"));
  curl_slist* headers = headerList.get();
  std::string body;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, pki.CaCert.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
  ASSERT_EQ(curl_easy_perform(c), CURLE_OK);
  EXPECT_EQ(body, "hello");
  EXPECT_EQ(handled.load(), 1);

  // Answered from another thread: the handler never runs for them.
  std::thread([&] {
    std::lock_guard lock(mutex);
    // A Response instead of nullopt ends the request at the gate, which is why handled stays at 1.
    for (GateDone& done : held) {
      Response refused;
      refused.Status = 401;
      refused.Body = "no";
      done(std::move(refused));
    }
  }).join();
  for (auto& w : waiting) EXPECT_EQ(w.get(), 401);
  EXPECT_EQ(handled.load(), 1);
}

// Threads that ran a step of a TLS handshake on the server's side, as
// OpenSSL reports its state changes (alerts aside: the client's goodbye is
// read after the handshake).
std::mutex stepsMutex;
// Global because OpenSSL's info callback is a plain function pointer and cannot capture a test's
// locals. It outlives a test, so the test that uses it clears it first.
std::set<std::thread::id> stepThreads;

void recordStep(const SSL*, int where, int) {
  // Alert and exit events carry none of these bits and are skipped.
  if (!(where & (SSL_CB_LOOP | SSL_CB_HANDSHAKE_START | SSL_CB_HANDSHAKE_DONE))) return;
  std::lock_guard lock(stepsMutex);
  stepThreads.insert(std::this_thread::get_id());
}

// hardware_concurrency may return 0 when the count is unknown, which becomes 1 here. The tests
// below take this as the server's number of handshake threads, so the two have to agree.
std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

TEST_F(TlsServerTest, HandshakesAndTheirSetupRunOffTheServingThread) {
  auto setup = tlsSetup();
  // Set on the shared context before the server starts, so the connections made from it report
  // their steps to recordStep.
  SSL_CTX_set_info_callback(setup->Tls->native_handle(), recordStep);
  {
    std::lock_guard lock(stepsMutex);
    stepThreads.clear();
  }
  std::mutex mutex;
  std::set<std::thread::id> setupThreads;
  // Hides the fixture's member of the same name inside this test.
  std::thread::id serving;  // the gate runs on the serving thread
  Gate gate = [&](const Request&, GateDone done) {
    {
      // Unlocked again before done is called, so the mutex is not held while the server carries on
      // with the request.
      std::lock_guard lock(mutex);
      serving = std::this_thread::get_id();
    }
    done(std::nullopt);
  };
  auto port = start(
      ServerOptions{},
      [&]() -> std::shared_ptr<const ConnectionSetup> {
        std::lock_guard lock(mutex);
        setupThreads.insert(std::this_thread::get_id());
        return setup;
      },
      gate, true);
  std::vector<std::future<long>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::async(std::launch::async, [&] { return tlsGet(port, pki.CaCert); }));
  }
  for (auto& c : clients) EXPECT_EQ(c.get(), 200);

  std::lock_guard lock(mutex);
  std::lock_guard steps(stepsMutex);
  // A default id equals no running thread, and an empty set contains nothing, so without these two
  // checks the ones below could pass with nothing recorded.
  ASSERT_NE(serving, std::thread::id());
  ASSERT_FALSE(stepThreads.empty());
  EXPECT_FALSE(stepThreads.contains(serving));
  EXPECT_FALSE(setupThreads.contains(serving));
  EXPECT_LE(stepThreads.size(), cores());
  EXPECT_LE(setupThreads.size(), cores());
}

// Blocks the handshake threads inside the setup callback, then shows that a connection opened
// earlier still gets its answers.
TEST_F(TlsServerTest, KeptAliveConnectionIsServedWhileHandshakesQueue) {
  auto setup = tlsSetup();
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  // Counts callbacks that arrived while hold was set and is never lowered, so a queued handshake
  // that started too early would show up in it.
  std::size_t held = 0;
  auto port = start(
      ServerOptions{},
      [&]() -> std::shared_ptr<const ConnectionSetup> {
        std::unique_lock lock(mutex);
        if (hold) {
          ++held;
          changed.notify_all();
          // Waiting gives up the mutex, so further handshake threads can enter and be counted.
          changed.wait(lock, [&] { return !hold; });
        }
        return setup;
      },
      {}, true);
  auto release = [&] {
    std::lock_guard lock(mutex);
    hold = false;
    changed.notify_all();
  };

  const CPtr<CURL, curl_easy_cleanup> keptOwner(curl_easy_init());
  CURL* kept = keptOwner.get();
  std::string url = "https://127.0.0.1:" + std::to_string(port) + "/";
  std::string body;
  curl_easy_setopt(kept, CURLOPT_URL, url.c_str());
  curl_easy_setopt(kept, CURLOPT_CAINFO, pki.CaCert.c_str());
  curl_easy_setopt(kept, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(kept, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(kept, CURLOPT_WRITEDATA, &body);
  // Opens the connection while hold is still false; the handle keeps it for the requests below.
  ASSERT_EQ(curl_easy_perform(kept), CURLE_OK);

  // Every handshake thread busy with a handshake, and more handshakes
  // queued behind them.
  {
    std::lock_guard lock(mutex);
    hold = true;
  }
  std::vector<std::future<long>> queued;
  // On 8 cores this makes 12 clients: 8 block in the callback and 4 queue behind them.
  for (std::size_t i = 0; i < cores() + 4; ++i) {
    queued.push_back(std::async(std::launch::async, [&] { return tlsGet(port, pki.CaCert); }));
  }
  bool busy;
  {
    std::unique_lock lock(mutex);
    // The 5 s limit is shorter than tlsGet's 10 s, so clients do not give up while this waits.
    busy = changed.wait_for(lock, 5s, [&] { return held == cores(); });
  }
  // The assertion below leaves the test on failure, and the futures in queued then wait for their
  // clients, so the blocked callbacks are freed first.
  if (!busy) release();
  ASSERT_TRUE(busy) << "handshake threads never all busy";

  for (int i = 0; i < 5; ++i) {
    body.clear();
    // Starting connects at -1 keeps a failed query from passing as 0 new connections.
    long status = 0, connects = -1;
    EXPECT_EQ(curl_easy_perform(kept), CURLE_OK);
    curl_easy_getinfo(kept, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(kept, CURLINFO_NUM_CONNECTS, &connects);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(connects, 0);  // the kept-alive connection, not a new one
    EXPECT_EQ(body, "hello");
  }
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(held, cores());  // the queued ones have not started
  }
  release();
  for (auto& q : queued) EXPECT_EQ(q.get(), 200);
}

TEST_F(TlsServerTest, ConfiguredHeadersGoOnTheServersOwnAnswersToo) {
  auto setup = std::make_shared<ConnectionSetup>();  // plain HTTP, headers only
  setup->Headers = {{"X-Frame-Options", "deny"}};
  auto port = start(ServerOptions{}, setup);
  testing::RawClient client(port);
  ASSERT_TRUE(client.Connected());
  // The control byte in the target makes the request malformed, so the server answers 400 itself.
  // The configured header therefore cannot come from the handler.
  ASSERT_TRUE(client.Send("GET /\x01 HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string got = client.ReadUntilClosed();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got;
  EXPECT_NE(got.find("X-Frame-Options: deny\r\n"), std::string::npos) << got;
}

}  // namespace
}  // namespace vantrel::http
