#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"

namespace vantrel::testing {

// An HTTP server on 127.0.0.1 and a port the kernel picks, served on a
// thread of its own from construction until Shutdown or destruction.
class LoopbackServer {
 public:
  // Serves handler on a server of its own, made with options for address
  // (another form than 127.0.0.1:0 only to test the forms of address), and
  // keeps the lines of its error log.
  explicit LoopbackServer(http::Handler handler, http::ServerOptions options = {},
                          std::string address = "127.0.0.1:0");
  // Serves a server the caller owns (made for "127.0.0.1:0"), which must
  // outlive this object.
  explicit LoopbackServer(http::Server& server);
  // Shuts down (if nobody did) and joins the serving thread.
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // The bound port; 0 when the server never listened (a test failure is
  // recorded then).
  std::uint16_t Port() const { return port; }

  // Shuts the server down with the deadline and waits for serving to end.
  // Returns what Shutdown returned.
  std::expected<void, Error> Shutdown(std::chrono::steady_clock::duration deadline);

  // Waits for serving to end, however it was stopped, and returns what
  // ListenAndServe returned.
  std::expected<void, Error> Served();

  // The server's error-log lines so far; always empty for a server the
  // caller owns (its error log is the caller's).
  std::vector<std::string> ErrorLog();

 private:
  void start();

  std::unique_ptr<http::Server> owned;
  http::Server* server;
  std::promise<std::expected<void, Error>> servedPromise;
  std::shared_future<std::expected<void, Error>> served;
  std::thread thread;
  std::uint16_t port = 0;
  std::mutex logMutex;
  std::vector<std::string> log;
};

}  // namespace vantrel::testing
