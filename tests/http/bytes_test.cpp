// What a client can make the server hold in bytes: a body is read only after
// the gates pass, dropped as it comes and bounded on the wire; the answers
// waiting to be written are bounded in sum, and an answer that has made no
// progress makes room for others. Real sockets on loopback in a private
// network namespace.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/server.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_client.h"

namespace vantrel::http {
namespace {

using testing::LoopbackServer;
using testing::RawClient;
using namespace std::chrono_literals;

// The binary's private network namespace is set up by limits_test.cpp.

constexpr std::size_t kMiB = 1 << 20;

std::size_t closedFor(const Server& server, CloseReason why) {
  return server.Stats()->Closed[static_cast<std::size_t>(why)].load();
}

// Polls until done() or 30 s passed.
template <typename Done>
bool eventually(Done done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A gate that lets through only requests with "Authorization: yes", and a
// handler that counts what reaches it.
struct Guarded {
  explicit Guarded(ServerOptions options = {}) {
    ServerSetup setup{.Address = "127.0.0.1:0",
                      .Handler =
                          [this](const Request& request, Response& response) {
                            ++handled;
                            response.Body = request.Method + " " + request.Path;
                          },
                      .Options = options};
    setup.Gates.push_back([](const Request& request, GateDone done) {
      if (request.Get("Authorization") == "yes") return done(std::nullopt);
      Response answer;
      Error(answer, "Unauthorized", 401, ErrorForm::Challenge);
      done(std::move(answer));
    });
    server = std::make_unique<Server>(std::move(setup));
    serving = std::make_unique<LoopbackServer>(*server);
  }
  std::uint16_t Port() const { return serving->Port(); }

  std::atomic<int> handled{0};
  std::unique_ptr<Server> server;
  std::unique_ptr<LoopbackServer> serving;  // goes before server
};

// A refused request is answered from its header alone: the 1 MiB body it
// announces is never waited for, no 100 Continue goes out, and the
// connection closes, since its unread body would be taken for requests.
TEST(BodyTest, GatesAnswerBeforeTheBodyIsRead) {
  Guarded g;
  struct Case {
    std::string name;
    std::string header;
    int status;
  };
  const Case cases[] = {
      {"refused", "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 1048576\r\n\r\n", 401},
      {"refused, expecting 100",
       "POST /metrics HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 1048576\r\n\r\n", 401},
      {"refused, chunked", "POST /metrics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(g.Port());
    // A part of the body, then nothing: the answer must not wait for the rest.
    ASSERT_TRUE(raw.Send(c.header + std::string(64 * 1024, 'b')));
    auto reply = raw.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, c.status);
    EXPECT_EQ(reply->Headers["connection"], "close");
    EXPECT_TRUE(raw.PeerClosed());
  }
  EXPECT_EQ(g.handled.load(), 0);

  // Let through, the client is told to go on, and its body is dropped.
  RawClient raw(g.Port());
  ASSERT_TRUE(raw.Send(
      "POST /in HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  auto interim = raw.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  ASSERT_TRUE(raw.Send("hello"));
  auto reply = raw.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Status, 200);
  EXPECT_EQ(reply->Body, "POST /in");
}

// Every byte of a body counts against 1 MiB, chunk lines and extensions
// too; a body within it is dropped and the connection goes on after it.
TEST(BodyTest, DroppedAndBoundedOnTheWire) {
  Guarded g;
  const std::string head = "POST /b HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // 40,000 empty-data chunks with an extension each: little data, much wire.
  std::string extensions;
  for (int i = 0; i < 40000; ++i) extensions += "1;ext=\"a-long-extension-value\"\r\nx\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;  // 200: served, and the request behind it too
  };
  const Case cases[] = {
      {"1 MiB by length", head + "Content-Length: 1048576\r\n\r\n" + std::string(kMiB, 'b'), 200},
      {"declared above 1 MiB", head + "Content-Length: 1048577\r\n\r\n", 413},
      {"chunked, small", chunked + "3\r\nabc\r\n2\r\nde\r\n0\r\nTrailer: t\r\n\r\n", 200},
      {"chunked, 1 MiB of data", chunked + "100000\r\n" + std::string(kMiB, 'b') + "\r\n0\r\n\r\n", 413},
      {"chunked, extensions", chunked + extensions + "0\r\n\r\n", 413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(g.Port());
    std::thread sender([&] { raw.Send(c.request + "GET /after HTTP/1.1\r\nHost: x\r\nAuthorization: yes\r\n\r\n"); });
    auto reply = raw.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(reply->Body, "POST /b");
      auto after = raw.Read();
      ASSERT_TRUE(after);
      EXPECT_EQ(after->Body, "GET /after");
    } else {
      EXPECT_TRUE(raw.PeerClosed());
    }
    sender.join();
  }
}

// Answers larger than the kernel's send buffer (4 MiB at most): a client
// that does not read leaves the rest waiting here.
const std::string& bigAnswer() {
  static const std::string big(8 * kMiB, 'x');
  return big;
}

void bigOrSmall(const Request& request, Response& response) {
  response.Body = request.Path == "/big" ? bigAnswer() : "small";
}

// Never-reading clients of large answers: the answers waiting to be
// written stay within the bound (plus what the workers were making), the
// one blocked longest makes room for a client that reads, and a slow reader
// that keeps reading is left alone.
TEST(BufferedAnswersTest, BoundHoldsAndBlockedAnswersMakeRoom) {
  ServerOptions options;
  options.MaxBufferedBytes = 8 * kMiB;
  options.MaxWorkers = 2;
  options.WriteTimeout = 60s;
  Server server("127.0.0.1:0", bigOrSmall, options);
  LoopbackServer ts(server);

  // A slow reader first: it reads a little now and then, so its answer
  // keeps making progress.
  RawClient slow(ts.Port(), /*receiveBuffer=*/128 * 1024);
  ASSERT_TRUE(slow.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(eventually([&] { return server.Stats()->Buffered.load() > 0; }));
  std::atomic<std::size_t> slowGot{0};
  std::thread reader([&] {
    for (std::size_t n = 1; n > 0 && slowGot < bigAnswer().size();) {
      slowGot += n = slow.ReceiveSome(128 * 1024, 30s);
      slow.Discard();
      std::this_thread::sleep_for(100ms);
    }
  });

  constexpr int kGreedy = 6;
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int i = 0; i < kGreedy; ++i) {
    greedy.push_back(std::make_unique<RawClient>(ts.Port(), /*receiveBuffer=*/4096));
    ASSERT_TRUE(greedy.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // The bound plus one answer per worker, plus headers.
  const auto most = static_cast<std::int64_t>(options.MaxBufferedBytes + options.MaxWorkers * bigAnswer().size() + 4096);
  for (int i = 0; i < 100; ++i) {
    EXPECT_LE(server.Stats()->Buffered.load(), most);
    std::this_thread::sleep_for(20ms);
  }
  // A client that reads gets in: blocked answers make room for it.
  RawClient polite(ts.Port());
  ASSERT_TRUE(polite.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = polite.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "small");
  EXPECT_GE(closedFor(server, CloseReason::WriteBlocked), 1u);
  EXPECT_LE(server.Stats()->Buffered.load(), most);

  // The slow reader was never taken for a blocked one: it got all of it.
  reader.join();
  EXPECT_GE(slowGot.load(), bigAnswer().size());
}

// Waiting requests take turns by peer: a client on another address is
// served next, not after every request the flooding peer queued.
TEST(BufferedAnswersTest, PeersTakeTurns) {
  ServerOptions options;
  options.MaxBufferedBytes = 8 * kMiB;
  options.MaxWorkers = 1;
  options.WriteTimeout = 60s;
  Server server("127.0.0.1:0", bigOrSmall, options);
  LoopbackServer ts(server);
  constexpr int kFlood = 12;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(std::make_unique<RawClient>(ts.Port(), /*receiveBuffer=*/4096, "127.0.0.2"));
    ASSERT_TRUE(flood.back()->Connected());
    ASSERT_TRUE(flood.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return server.Stats()->Buffered.load() >= static_cast<std::int64_t>(8 * kMiB); }));
  RawClient user(ts.Port(), 0, "127.0.0.1");
  ASSERT_TRUE(user.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto reply = user.Read();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "small");
  // Room was made once or twice for it, not once per queued flood request.
  EXPECT_LE(closedFor(server, CloseReason::WriteBlocked), 2u);
}

// A full connection budget held by answers nobody reads: a new connection
// closes the one blocked longest instead of being turned away.
TEST(BufferedAnswersTest, BlockedAnswerMakesRoomForANewConnection) {
  ServerOptions options;
  options.MaxConnections = 4;
  options.MaxBufferedBytes = 256 * kMiB;
  options.WriteTimeout = 60s;
  Server server("127.0.0.1:0", bigOrSmall, options);
  LoopbackServer ts(server);
  std::vector<std::unique_ptr<RawClient>> greedy;
  for (int i = 0; i < 4; ++i) {
    greedy.push_back(std::make_unique<RawClient>(ts.Port(), /*receiveBuffer=*/4096));
    ASSERT_TRUE(greedy.back()->Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  ASSERT_TRUE(eventually([&] { return server.Stats()->Buffered.load() >= static_cast<std::int64_t>(4 * bigAnswer().size()); }));
  // Until one has been blocked for a second, a newcomer is closed at once;
  // then one goes, and the newcomer is served.
  std::optional<testing::HttpReply> reply;
  for (int i = 0; i < 100 && !reply; ++i) {
    std::this_thread::sleep_for(100ms);
    RawClient newcomer(ts.Port());
    if (newcomer.Send("GET /small HTTP/1.1\r\nHost: x\r\n\r\n")) reply = newcomer.Read();
  }
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->Body, "small");
  EXPECT_EQ(closedFor(server, CloseReason::WriteBlocked), 1u);
}

}  // namespace
}  // namespace vantrel::http
