/*
 * Runs an HTTP server on loopback sockets and checks what comes back on the wire, from keep-alive
 * and malformed framing to shutdown, bind errors and gates. Ordinary requests go through a libcurl
 * wrapper that reports whether a connection was reused; pipelined, partial or broken bytes go
 * through a raw TCP client. Many tests share one handler that echoes the parsed request, so the
 * expected body shows how the server split method, path, query and target. Tests that depend on
 * timing hold their handlers on futures or a condition variable, with capped waits, so that a
 * fault ends in a failed check instead of a hang.
 */
#include "lib/http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/c_ptr.h"
#include "lib/base/unique_fd.h"
#include "lib/http/mux.h"
#include "lib/http/worker_pool.h"
#include "tests/support/files.h"
#include "tests/support/loopback_server.h"
#include "tests/support/raw_client.h"

namespace vantrel::http {
namespace {

using testing::LoopbackServer;
using testing::RawClient;

using namespace std::chrono_literals;

// Outcome of one request. A status of 0 means the transfer itself failed, so no HTTP status was
// read.
struct CurlResult {
  long status = 0;
  std::string body;
  // Stays -1 when the response announced no length, which keeps that case apart from a length of
  // 0.
  std::int64_t contentLength = -1;
  long connects = 0;  // new connections this request opened
};


// Holds one curl handle for its lifetime, and with it curl's connection cache. Calls on the same
// object can therefore share a keep-alive connection, while a temporary CurlClient() opens its own
// and closes it when destroyed.
class CurlClient {
 public:
  CurlClient() : curl(curl_easy_init()) {}

  CurlResult Do(std::uint16_t port, const std::string& method, const std::string& target,
                const std::string& body = "", bool fresh = false) {
    CurlResult result;
    std::string url = "http://127.0.0.1:" + std::to_string(port) + target;
    CURL* c = curl.get();
    // Reset clears the options of the previous call but keeps open connections. Without it a HEAD
    // would leave NOBODY set for the next request; with a new handle instead, the connects == 0
    // checks could not hold.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
    // Requests also run on std::async threads, so curl must not use signals for its timeouts.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // HEAD needs NOBODY: a custom method only changes the word sent, and curl would then wait for
    // the body that Content-Length announces.
    if (method == "HEAD") {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    // POSTFIELDS alone would make this a POST; the custom method set above still decides the word
    // sent, so "PUT" with "data" goes out as PUT. Curl keeps the pointer without copying, which
    // works because body outlives the perform call.
    if (!body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The first option opens a new connection even if a cached one is idle, the second closes it
    // after the reply instead of caching it. Connections already in the cache stay there.
    if (fresh) {
      curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
    }
    // The unary plus turns the lambda into a plain function pointer, which a variadic call needs.
    // Returning anything other than s * n would make curl abort the transfer.
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &result.body);
    // On a failed transfer status stays 0, though body may already hold the part that arrived.
    if (curl_easy_perform(c) != CURLE_OK) return result;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status);
    // Curl writes a curl_off_t through this pointer, so the value goes through a local of exactly
    // that type.
    curl_off_t length = -1;
    curl_easy_getinfo(c, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    result.contentLength = length;
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &result.connects);
    return result;
  }

 private:
  CPtr<CURL, curl_easy_cleanup> curl;
};

// Answers with what it saw of the request; a body is never handed over.
void echo(const Request& request, Response& response) {
  // A missing X-Test header prints as an empty x=. For example, GET /echo?a=1&b=2 gives "GET /echo
  // q=a=1&b=2 t=/echo?a=1&b=2 x=".
  response.Set("Content-Type", "text/plain; charset=utf-8");
  response.Body = request.Method + " " + request.Path + " q=" + request.Query + " t=" + request.Target +
                  " x=" + std::string(request.Get("x-test").value_or(""));
}

TEST(ServerTest, MethodsAnsweredAlikeOnOneConnection) {
  LoopbackServer ts(echo);
  CurlClient client;
  CurlResult get = client.Do(ts.Port(), "GET", "/echo?a=1&b=2");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.body, "GET /echo q=a=1&b=2 t=/echo?a=1&b=2 x=");
  EXPECT_EQ(get.connects, 1);

  // The handler never takes "hello", so the server itself has to get past those five bytes before
  // the connection can carry the next request.
  CurlResult post = client.Do(ts.Port(), "POST", "/echo", "hello");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "POST /echo q= t=/echo x=");
  EXPECT_EQ(post.connects, 0) << "keep-alive connection not reused";

  CurlResult head = client.Do(ts.Port(), "HEAD", "/echo?a=1&b=2");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // The HEAD reply must announce the length its body would have had. The GET body has 38
  // characters, so 39 are expected here.
  EXPECT_EQ(head.contentLength, static_cast<std::int64_t>(get.body.size()) + 1);  // "HEAD" is one longer
  EXPECT_EQ(head.connects, 0);

  CurlResult put = client.Do(ts.Port(), "PUT", "/x", "data");
  EXPECT_EQ(put.body, "PUT /x q= t=/x x=");
  EXPECT_EQ(put.connects, 0);
}

TEST(ServerTest, RawRequestsOnOneConnection) {
  LoopbackServer ts(echo);
  RawClient c(ts.Port());
  ASSERT_TRUE(c.Connected());
  // Two requests pipelined in one write, then a HEAD and a chunked POST.
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: x\r\nX-Test: yes\r\n\r\n"
                     "GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Both requests are already sent, so the replies must come back in request order: the first
  // carries X-Test, the second does not.
  auto a = c.Read();
  auto b = c.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Body, "GET /a q= t=/a x=yes");
  EXPECT_EQ(b->Body, "GET /b q= t=/b x=");
  EXPECT_TRUE(a->Headers.contains("date"));

  ASSERT_TRUE(c.Send("HEAD /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  // A HEAD reply announces a length but sends no body, so the client has to be told not to wait
  // for one.
  auto head = c.Read(/*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->Headers["content-length"], std::to_string(std::string("HEAD /a q= t=/a x=").size()));

  // Two chunks, "abc" and "de", then the zero chunk that ends the body. The next request on this
  // connection works only if the server consumed the chunks exactly to that end.
  ASSERT_TRUE(c.Send("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto chunked = c.Read();
  ASSERT_TRUE(chunked);
  EXPECT_EQ(chunked->Body, "POST /c q= t=/c x=");

  // Absolute form: the path is what follows the authority.
  ASSERT_TRUE(c.Send("GET http://example.test/p?q=1 HTTP/1.1\r\nHost: example.test\r\n\r\n"));
  auto absolute = c.Read();
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->Body, "GET /p q=q=1 t=http://example.test/p?q=1 x=");

  // Asked to close: answered, then closed.
  ASSERT_TRUE(c.Send("GET /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  auto last = c.Read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Headers["connection"], "close");
  EXPECT_TRUE(c.PeerClosed());
}

// Each case gets a connection of its own, because the server closes it after the error. The normal
// request that follows shows that the fault stayed with that connection.
TEST(ServerTest, BadRequestsAreAnsweredAndClosedWhileServingGoesOn) {
  LoopbackServer ts(echo);
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // The last case announces 2,000,000 bytes but sends 300,000, so the 413 has to come from the
  // announced length; a server waiting for the whole body would never answer.
  const Case cases[] = {
      {"bad header line", "GET / HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n", 400},
      {"garbage", "\x01\x02\x03 nonsense\r\n\r\n", 400},
      {"bad version", "GET / HTTP/x.y\r\n\r\n", 400},
      {"relative target", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431},
      {"body too large", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n" + std::string(300000, 'b'),
       413},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(ts.Port());
    ASSERT_TRUE(raw.Connected());
    // The result is left unchecked because the server may answer and close before the whole
    // request has been written.
    raw.Send(c.request);
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    EXPECT_EQ(response->Headers["connection"], "close");
    EXPECT_TRUE(raw.PeerClosed());

    CurlResult after = CurlClient().Do(ts.Port(), "GET", "/ok");
    EXPECT_EQ(after.status, 200);
  }
}

// Where a body ends must not be a matter of reading: a request whose framing
// another reader could take differently (a proxy in front) is answered once,
// 400, and closed, so nothing behind it is served as a request of its own.
TEST(ServerTest, FramingOutsideTheRulesIsAnsweredOnceAndClosed) {
  LoopbackServer ts(echo);
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  // Puts a complete second request right behind the header block. A server that misjudged the
  // framing would answer it too, and the check for pending bytes would see that. Each header
  // passed in must end with its own CRLF, since only the blank line is added here.
  auto post = [&](std::string headers) {
    return "POST /metrics HTTP/1.1\r\nHost: x\r\n" + headers + "\r\n" + second;
  };
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  // Versions fall into two groups. A well-formed higher major version, such as HTTP/10.1 or a bare
  // HTTP/3, gets 505. A malformed one, such as HTTP/2.x, HTTP/1.10 or lower-case http/2.0, gets
  // 400, and so does HTTP/0.9.
  const Case cases[] = {
      {"unknown coding, a request as its body", post("Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"no chunked", post("Transfer-Encoding: identity\r\n"), 400},
      {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked, then another field", post("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"), 400},
      {"empty coding", post("Transfer-Encoding: \r\n"), 400},
      {"in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + second, 400},
      {"with Content-Length", post("Content-Length: 3\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"two Content-Lengths", post("Content-Length: 3\r\nContent-Length: 4\r\n"), 400},
      {"no Host", "GET / HTTP/1.1\r\n\r\n" + second, 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + second, 400},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505},
      {"HTTP/3", "GET / HTTP/3\r\nHost: x\r\n\r\n", 505},
      {"HTTP/10.1", "GET / HTTP/10.1\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n", 400},
      {"HTTP/2.x", "GET / HTTP/2.x\r\nHost: x\r\n\r\n", 400},
      {"lower-case name", "GET / http/2.0\r\nHost: x\r\n\r\n", 400},
      {"HTTP/1.10", "GET / HTTP/1.10\r\nHost: x\r\n\r\n", 400},
      {"Host not a host", "GET / HTTP/1.1\r\nHost: a b/c@d\r\n\r\n" + second, 400},
      {"Host with a path", "GET / HTTP/1.1\r\nHost: x/y\r\n\r\n" + second, 400},
      {"Host port not a number", "GET / HTTP/1.1\r\nHost: x:8o\r\n\r\n" + second, 400},
      {"Host IPv6 unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n" + second, 400},
      {"Host bad escape", "GET / HTTP/1.1\r\nHost: a%zz\r\n\r\n" + second, 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient raw(ts.Port());
    ASSERT_TRUE(raw.Connected());
    raw.Send(c.request);
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    // Waiting for the close first makes the next check final: after it no further bytes can
    // arrive, so nothing pending means there was no second answer.
    EXPECT_TRUE(raw.PeerClosed());
    EXPECT_EQ(raw.Pending(), 0u);  // one answer, then the close
  }

  // Within the rules: a final chunked in any case, HTTP/1.0 without Host,
  // hosts of every form (an empty one and an empty port too), and a later
  // HTTP/1 minor version, served as HTTP/1.1.
  const Case served[] = {
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n2\r\nab\r\n0\r\n\r\n", 200},
      {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
      {"empty Host", "GET / HTTP/1.1\r\nHost: \r\n\r\n", 200},
      {"Host with an empty port", "GET / HTTP/1.1\r\nHost: x:\r\n\r\n", 200},
      {"Host and port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:9115\r\n\r\n", 200},
      {"Host IPv6", "GET / HTTP/1.1\r\nHost: [::1]:9115\r\n\r\n", 200},
      {"Host escaped and sub-delims", "GET / HTTP/1.1\r\nHost: a%2Db!$&'()*+,;=~_.\r\n\r\n", 200},
      {"HTTP/1.2", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", 200},
      {"HTTP/1.9", "GET / HTTP/1.9\r\nHost: x\r\n\r\n", 200},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    RawClient raw(ts.Port());
    raw.Send(c.request);
    auto response = raw.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Status, c.status);
    // The leading space and the CRLF tie the match to the end of a request line. A 1.0 request is
    // answered as HTTP/1.0, while 1.2 and 1.9 are answered as HTTP/1.1.
    const bool old = c.request.find(" HTTP/1.0\r\n") != std::string::npos;
    EXPECT_EQ(response->Version, old ? "HTTP/1.0" : "HTTP/1.1");
  }
}

TEST(ServerTest, LargeBodyWithinLimitAndExpectContinue) {
  LoopbackServer ts(echo);
  // Exactly kMaxBodyBytes must still be accepted, so the limit is inclusive.
  CurlResult big = CurlClient().Do(ts.Port(), "POST", "/", std::string(kMaxBodyBytes, 'x'));
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, "POST / q= t=/ x=");

  RawClient raw(ts.Port());
  // Only the header goes out here. The server must send the interim 100 before it has seen any
  // body byte, or the client would wait in vain.
  raw.Send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
  auto interim = raw.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->Status, 100);
  // The three body bytes and the next request travel in one write, so the server has to split them
  // after "abc".
  raw.Send("abcGET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  auto final = raw.Read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->Body, "POST / q= t=/ x=");
  auto next = raw.Read();  // the body ended where its length said
  ASSERT_TRUE(next);
  EXPECT_EQ(next->Body, "GET /next q= t=/next x=");
}

// Each of two handlers waits until the other has started: served one after the
// other, neither would ever finish.
TEST(ServerTest, HandlersRunConcurrently) {
  // What the handler captures by reference is declared before the server, so it is destroyed after
  // it.
  std::mutex mutex;
  std::condition_variable cv;
  int started = 0;
  std::promise<void> releaseSlow;
  std::shared_future<void> slowReleased = releaseSlow.get_future().share();
  LoopbackServer ts([&](const Request& request, Response& response) {
    if (request.Path == "/slow") {
      slowReleased.wait_for(60s);
      response.Body = "slow";
      return;
    }
    if (request.Path == "/pair") {
      std::unique_lock lock(mutex);
      ++started;
      cv.notify_all();
      // wait_for gives up the mutex while it waits, which lets the second handler in to raise
      // started to 2. If requests were served one by one, the first would time out after 30 s and
      // answer "alone".
      response.Body = cv.wait_for(lock, 30s, [&] { return started >= 2; }) ? "met" : "alone";
      return;
    }
    response.Body = "fast";
  });

  // A handler blocked for good delays neither new connections nor other requests.
  auto slow = std::async(std::launch::async, [&] { return CurlClient().Do(ts.Port(), "GET", "/slow"); });
  CurlClient fastClient;
  for (int i = 0; i < 20; ++i) EXPECT_EQ(fastClient.Do(ts.Port(), "GET", "/fast").body, "fast");

  auto first = std::async(std::launch::async, [&] { return CurlClient().Do(ts.Port(), "GET", "/pair"); });
  auto second = std::async(std::launch::async, [&] { return CurlClient().Do(ts.Port(), "GET", "/pair"); });
  EXPECT_EQ(first.get().body, "met");
  EXPECT_EQ(second.get().body, "met");

  // Released only after the fast and paired requests were answered, so those had to finish without
  // the slow handler ending.
  releaseSlow.set_value();
  EXPECT_EQ(slow.get().body, "slow");
}

// Covers three idle states: no byte received, waiting between requests, and stuck in the middle of
// a header. A shutdown that waited for any of these clients to act would run into its 30 s limit.
TEST(ServerTest, ShutdownClosesIdleConnectionsAndEndsServing) {
  LoopbackServer ts(echo);
  RawClient silent(ts.Port());  // connected, never sends
  RawClient used(ts.Port());    // one request, then idle on keep-alive
  RawClient partial(ts.Port());  // half a header
  ASSERT_TRUE(used.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(used.Read());
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHo"));
  auto shutdown = ts.Shutdown(30s);
  auto served = ts.Served();
  EXPECT_TRUE(shutdown) << shutdown.error().Message;
  // An orderly stop still reaches the caller as an error value, kErrServerClosed, so served holds
  // no value even though shutdown succeeded.
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), kErrServerClosed);
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(used.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());
}

TEST(ServerTest, ShutdownWaitsForRequestInProgress) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  LoopbackServer ts([&](const Request&, Response& response) {
    // A promise can be set once only, so this handler must run for a single request.
    entered.set_value();
    released.wait_for(60s);
    response.Body = "finished";
  });
  RawClient c(ts.Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Shutdown must find the request inside the handler. Without this wait it might meet a
  // connection that still looks idle and close it.
  entered.get_future().wait();
  // Written on the stopping thread and read here only after stopping.get(), which orders the two
  // accesses.
  std::expected<void, vantrel::Error> shutdown;
  auto stopping = std::async(std::launch::async, [&] {
    shutdown = ts.Shutdown(60s);
    return ts.Served();
  });
  // A timeout is the wanted result: after 200 ms Shutdown must still be waiting, because the
  // handler has not been released.
  EXPECT_EQ(stopping.wait_for(200ms), std::future_status::timeout) << "did not wait for the request";
  release.set_value();
  auto response = c.Read();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->Body, "finished");
  // The client did not ask for a close; the server adds the header because it is shutting down.
  EXPECT_EQ(response->Headers["connection"], "close");
  auto served = stopping.get();
  EXPECT_TRUE(shutdown);
  EXPECT_EQ(served.error(), kErrServerClosed);
  EXPECT_TRUE(c.PeerClosed());
}

// The handler is released only after Shutdown returned and the Server is gone:
// a Shutdown or destructor that waited for it would hang until the handler's
// own 60 s cap and then fail the checks.
TEST(ServerTest, ShutdownDeadlineLeavesSlowHandlerRunning) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Shared with the handler by value, so the promise lives as long as the handler's copy does,
  // even after the server is destroyed.
  auto handlerEnded = std::make_shared<std::promise<void>>();
  auto handlerEndedFuture = handlerEnded->get_future();
  auto ts = std::make_unique<LoopbackServer>([&, handlerEnded](const Request&, Response& response) {
    entered.set_value();
    bool wasReleased = released.wait_for(60s) == std::future_status::ready;
    response.Body = "late";
    // Set only when the test released the handler. If the 60 s cap ended the wait instead, the
    // promise stays unset and the check at the end fails.
    if (wasReleased) handlerEnded->set_value();
  });
  RawClient c(ts->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  entered.get_future().wait();

  auto shutdown = ts->Shutdown(200ms);
  auto served = ts->Served();
  ASSERT_FALSE(shutdown);
  // The two calls report different things: Shutdown says that its 200 ms ran out, while serving
  // still ends with the usual kErrServerClosed.
  EXPECT_EQ(shutdown.error(), kErrDeadlineExceeded);
  EXPECT_EQ(served.error(), kErrServerClosed);
  ts.reset();  // destroys the Server while its handler still runs

  release.set_value();
  // The handler holds locals of this test by reference, so the test must not return before the
  // handler is done with them.
  EXPECT_EQ(handlerEndedFuture.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(c.PeerClosed());
}

// A shutdown is remembered: serving started afterwards returns kErrServerClosed at once and never
// reaches the callback that would report a bound port.
TEST(ServerTest, ShutdownBeforeServing) {
  Server server("127.0.0.1:0", echo);
  EXPECT_TRUE(server.Shutdown(std::chrono::steady_clock::now() + 1s));
  bool listened = false;
  auto served = server.ListenAndServe([&](std::uint16_t) { listened = true; });
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), kErrServerClosed);
  EXPECT_FALSE(listened);
}

TEST(ServerTest, PortInUse) {
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0, so the kernel picks a free one. getsockname then reads it back, in network
  // byte order, for the server to collide with.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  socklen_t length = sizeof addr;
  ::getsockname(taken.get(), reinterpret_cast<sockaddr*>(&addr), &length);
  std::string port = std::to_string(ntohs(addr.sin_port));

  Server server("127.0.0.1:" + port, echo);
  auto served = server.ListenAndServe();
  ASSERT_FALSE(served);
  // The text names the address and the failed step, while Errno keeps the system code, so callers
  // need not parse the message.
  EXPECT_EQ(served.error().Message, "listen tcp 127.0.0.1:" + port + ": bind: address already in use");
  EXPECT_EQ(served.error().Errno, EADDRINUSE);
}

TEST(ListenAddressTest, Split) {
  struct Case {
    std::string address;
    std::string host;
    std::string port;
    std::string error;  // empty: accepted
  };
  // Brackets are stripped from an accepted host, and an empty host is allowed. "::1:9115" is
  // refused because without brackets it is unclear where the host ends. In "[::1]x:80" the
  // character after the bracket is not a colon, so the port counts as missing.
  const Case cases[] = {
      {"0.0.0.0:9115", "0.0.0.0", "9115", ""},
      {":9115", "", "9115", ""},
      {"localhost:80", "localhost", "80", ""},
      {"[::]:9115", "::", "9115", ""},
      {"[::1]:0", "::1", "0", ""},
      {"::1:9115", "", "", "address ::1:9115: too many colons in address"},
      {"0.0.0.0", "", "", "address 0.0.0.0: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto got = SplitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().Message;
      EXPECT_EQ(got->Host, c.host);
      EXPECT_EQ(got->Port, c.port);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Message, c.error);
    }
  }
}

// Creating an IPv6 socket can succeed on a machine that has no ::1 address, so this also tries a
// bind, on port 0. The descriptor is closed on return.
bool haveIpv6Loopback() {
  UniqueFd s(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return false;
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  return ::bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

TEST(ListenAddressTest, ServesOnEachForm) {
  std::vector<std::string> addresses = {"127.0.0.1:0", "localhost:0", ":0"};
  // Added only where IPv6 works. The IPv4 request below must succeed on this address too, so the
  // IPv6 wildcard has to accept IPv4 clients as well.
  if (haveIpv6Loopback()) addresses.push_back("[::]:0");
  for (const std::string& address : addresses) {
    SCOPED_TRACE(address);
    LoopbackServer ts(echo, {}, address);
    ASSERT_NE(ts.Port(), 0);
    // Every form takes IPv4 loopback connections.
    EXPECT_EQ(CurlClient().Do(ts.Port(), "GET", "/x").status, 200);
  }

  for (auto [address, want] : {std::pair{"::1:9115", "listen tcp: address ::1:9115: too many colons in address"},
                               std::pair{"127.0.0.1:99999", "listen tcp: address 127.0.0.1:99999: invalid port"},
                               std::pair{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"}}) {
    SCOPED_TRACE(address);
    // A bad address does not fail construction; the error comes from ListenAndServe. 99999 splits
    // correctly into host and port but exceeds 65535, so it is refused as a port.
    Server server(address, echo);
    auto served = server.ListenAndServe();
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().Message, want);
  }
}

// Reads the kernel's own count for this process. The name "Threads:" is 8 characters long, and
// stoul skips the white space after it. Returns 0 if the line is not found.
std::size_t threadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) return std::stoul(line.substr(8));
  }
  return 0;
}

// The count once it holds still: the server closes its side of a connection a
// moment after the client closed it.
template <typename Count>
std::size_t steady(Count count) {
  // Two equal samples 20 ms apart count as still. After 100 rounds, about 2 s, the latest sample
  // is returned even if the count is still moving.
  std::size_t n = count();
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    std::size_t again = count();
    if (again == n) break;
    n = again;
  }
  return n;
}

// Waits for the count to come down to target, for a few seconds at most.
template <typename Count>
std::size_t settle(Count count, std::size_t target) {
  // Returns at once if the count is already at or below target. Otherwise it polls every 10 ms for
  // up to 5 s and returns the last count, so a caller's failed check shows the real number.
  std::size_t n = count();
  for (int i = 0; i < 500 && n > target; ++i) {
    std::this_thread::sleep_for(10ms);
    n = count();
  }
  return n;
}

TEST(ServerTest, NoDescriptorOrThreadKeptPerRequest) {
  LoopbackServer ts(echo);
  auto run = [&](int requests) {
    CurlClient keepAlive;
    for (int i = 0; i < requests; ++i) {
      bool fresh = i % 10 == 0;  // every tenth on a connection of its own
      // Requests 50, 150, 250 and so on are POSTs from a temporary client, which also tests a
      // client that goes away. Those numbers are multiples of ten too, but their fresh flag is not
      // used.
      CurlResult r = i % 100 == 50 ? CurlClient().Do(ts.Port(), "POST", "/n", "x")
                                   : keepAlive.Do(ts.Port(), "GET", "/n", "", fresh);
      if (r.status != 200) {
        ADD_FAILURE() << "request " << i << " got " << r.status;
        // Stops at the first failure, so a broken server does not add thousands of identical
        // messages.
        return;
      }
    }
  };
  run(300);  // warm up: the pool has its workers, curl its state
  std::size_t fds = steady(testing::OpenDescriptorCount);
  std::size_t threads = threadCount();
  run(10000);
  // The 10,000 requests open about 1,000 connections, so even one descriptor kept per connection
  // would go far past the slack of 2. The count needs time to settle because the server closes its
  // side a little after the client.
  EXPECT_LE(settle(testing::OpenDescriptorCount, fds), fds + 2);
  EXPECT_LE(threadCount(), threads + 2);
}

TEST(ServerTest, FaultsFailOnlyTheirRequest) {
  LoopbackServer ts([](const Request& request, Response& response) {
    if (request.Path == "/throw") throw std::runtime_error("boom");
    if (request.Path == "/status") {
      response.Status = 42;
      return;
    }
    response.Body = "ok";
  });
  // Set when the server is already up and before the first request, so the single failure falls on
  // the pool's first worker. The request after it must succeed, which shows that the pool tries
  // again.
  FailThreadStartsForTesting(1);  // the pool has no worker yet: the first start fails
  CurlClient client;
  CurlResult refused = client.Do(ts.Port(), "GET", "/");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(refused.body, "Internal Server Error\n");
  EXPECT_EQ(client.Do(ts.Port(), "GET", "/").body, "ok");

  EXPECT_EQ(client.Do(ts.Port(), "GET", "/throw").status, 500);
  EXPECT_EQ(client.Do(ts.Port(), "GET", "/status").status, 500);
  EXPECT_EQ(client.Do(ts.Port(), "GET", "/").body, "ok");

  auto log = ts.ErrorLog();
  // The client sends one request at a time, so the log lines stand in the order of the faults, and
  // the successful requests add none.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[0].find("cannot start a worker thread"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("boom"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find("invalid status code 42"), std::string::npos) << log[2];
}

// Gates run in order on the serving thread. The first answers later from
// another thread, as the password verifier does, and passes the request on;
// an answer ends the request, so neither a later gate nor a worker sees it.
// With the only worker held by a slow handler, refused requests are answered
// all the same: no worker served them. Each answer keeps its form's bytes.
TEST(ServerTest, GatesRunInOrderAndTheirAnswersTakeNoWorker) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> handled{0};
  // Guards both seen and answerers, which the gates change on the serving thread and the test
  // reads at the end.
  std::mutex mutex;
  std::vector<std::string> seen;
  std::vector<std::jthread> answerers;
  // Takes the mutex itself, so it must not be called with the mutex held. The first gate therefore
  // locks only after note has returned.
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    seen.push_back(std::move(what));
  };
  ServerOptions options;
  // With a single worker, /slow occupies the whole pool, so an answer to another request in that
  // time cannot have come from a worker.
  options.MaxWorkers = 1;
  ServerSetup setup{.Address = "127.0.0.1:0",
                    .Handler =
                        [&](const Request& request, Response& response) {
                          // Counted before the wait, so the test can tell that the worker is taken
                          // while the handler is still blocked.
                          ++handled;
                          if (request.Path == "/slow") released.wait_for(60s);
                          response.Body = "ok";
                        },
                    .Options = options};
  setup.Gates.push_back([&](const Request& request, GateDone done) {
    note("first " + request.Path);
    if (request.Path == "/unauthorized") {
      Response answer;
      Error(answer, "Unauthorized", 401, ErrorForm::Challenge);
      return done(std::move(answer));
    }
    std::lock_guard lock(mutex);
    // The gate returns before its decision is made, so done moves into the thread. The lambda is
    // mutable so that the captured done is not const when called. An empty optional passes the
    // request on.
    answerers.emplace_back([done = std::move(done)]() mutable { done(std::nullopt); });
  });
  setup.Gates.push_back([&](const Request& request, GateDone done) {
    note("second " + request.Path);
    Response answer;
    if (request.Path == "/limited") {
      Error(answer, "rate limited", 429, ErrorForm::Html);
    } else if (request.Path == "/busy") {
      Error(answer, "Service Unavailable", 503);
    } else {
      return done(std::nullopt);
    }
    done(std::move(answer));
  });
  Server server(std::move(setup));
  LoopbackServer ts(server);

  auto slow = std::async(std::launch::async, [&] { return CurlClient().Do(ts.Port(), "GET", "/slow"); });
  // Waits up to 30 s for /slow to reach the handler. Without this the refused requests might
  // arrive while the worker is still free, and the test would prove nothing.
  for (int i = 0; i < 3000 && handled == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(handled.load(), 1);

  struct Case {
    std::string path;
    int status;
    std::string contentType;
    std::string body;
    std::string nosniff;
    std::string challenge;
  };
  // The forms differ in small ways: the default one adds a newline and nosniff, the HTML one has
  // neither, and the challenge adds WWW-Authenticate but no newline.
  const Case cases[] = {
      {"/limited", 429, "text/html", "rate limited", "", ""},
      {"/busy", 503, "text/plain; charset=utf-8", "Service Unavailable\n", "nosniff", ""},
      {"/unauthorized", 401, "text/plain; charset=utf-8", "Unauthorized", "", "Basic"},
  };
  RawClient raw(ts.Port());
  // All three requests are sent before any reply is read, so the replies must keep request order
  // even though the first gate decides on other threads.
  for (const Case& c : cases) ASSERT_TRUE(raw.Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto reply = raw.Read();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Status, c.status);
    EXPECT_EQ(reply->Headers["content-type"], c.contentType);
    EXPECT_EQ(reply->Headers["x-content-type-options"], c.nosniff);
    EXPECT_EQ(reply->Headers["www-authenticate"], c.challenge);
    EXPECT_EQ(reply->Body, c.body);
  }
  EXPECT_EQ(handled.load(), 1);  // the slow request's alone; it still holds the worker

  release.set_value();
  EXPECT_EQ(slow.get().body, "ok");
  EXPECT_EQ(CurlClient().Do(ts.Port(), "GET", "/after").body, "ok");
  EXPECT_EQ(handled.load(), 2);
  // The last answerer threads may not have been joined yet, so seen is read under its lock.
  std::lock_guard lock(mutex);
  // "/unauthorized" has no "second" entry because the first gate's answer ended it. Both gates
  // finish with "/limited" before "/busy" begins, so pipelined requests are taken one at a time.
  EXPECT_EQ(seen, (std::vector<std::string>{"first /slow", "second /slow", "first /limited", "second /limited",
                                            "first /busy", "second /busy", "first /unauthorized", "first /after",
                                            "second /after"}));
}

}  // namespace
}  // namespace vantrel::http
