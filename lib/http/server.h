#pragma once

// The HTTP/1.1 server: one serving thread runs every connection's reads and
// writes as coroutines, so an idle or slow connection holds no thread; each
// request's handler runs on a pooled worker thread, so a blocking handler
// delays no other request. Served on one thread, shut down from another.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/error.h"
#include "lib/http/handler.h"

namespace vantrel::http {

namespace detail {
struct ServerState;
}

inline const vantrel::Error kErrServerClosed{"http: Server closed"};
inline const vantrel::Error kErrDeadlineExceeded{"context deadline exceeded"};

// Limits on what one request may hold in memory.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

struct HostPort {
  std::string Host;  // without brackets; empty means every local address
  std::string Port;
};

// Splits "host:port", "[ipv6]:port" or ":port". An IPv6 literal must be
// bracketed; errors read like "address ::1:9115: too many colons in address".
std::expected<HostPort, vantrel::Error> SplitHostPort(std::string_view address);

class Server {
 public:
  // Nothing happens until ListenAndServe.
  Server(std::string address, Handler handler);
  // Never blocks on a running handler: idle workers are joined, busy ones
  // left to finish on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Where the server reports faults it answers for itself (a worker that
  // could not start, a handler that threw). Standard error until set. Set
  // before ListenAndServe.
  void SetErrorLog(std::function<void(std::string_view)> log);

  // Blocks while serving on the calling thread; returns kErrServerClosed after
  // Shutdown (also when Shutdown came first). onListening, when given, gets
  // the bound port once the listener is open.
  [[nodiscard]] std::expected<void, vantrel::Error> ListenAndServe(
      std::function<void(std::uint16_t)> onListening = {});

  // From any thread: stops accepting, closes idle connections and waits for
  // the requests in progress. Returns kErrDeadlineExceeded at the deadline,
  // leaving those still running to end on their own.
  [[nodiscard]] std::expected<void, vantrel::Error> Shutdown(
      std::chrono::steady_clock::time_point deadline);

 private:
  std::shared_ptr<detail::ServerState> state;
};

}  // namespace vantrel::http
