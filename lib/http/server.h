#pragma once

// The HTTP/1.1 server: one serving thread runs every connection's reads and
// writes as coroutines, so an idle or slow connection holds no thread; each
// request's handler runs on a bounded pool of worker threads, so a blocking
// handler delays no other request while a worker is free, and requests beyond
// the pool queue. Connections are bounded in number and in time (Options).
// Served on one thread, shut down from another.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/http/handler.h"
#include "lib/http/listener.h"

namespace boost::asio::ssl {
class context;
}

namespace vantrel::http {

// The kinds of ListenAndServe's and Shutdown's ends that callers act on
// (Error::Code).
enum class ServeErrc {
  Closed = 1,        // kErrServerClosed: served until Shutdown
  DeadlineExceeded,  // kErrDeadlineExceeded: Shutdown's deadline passed
};
std::error_code make_error_code(ServeErrc kind);

}  // namespace vantrel::http

template <>
struct std::is_error_code_enum<vantrel::http::ServeErrc> : std::true_type {};

namespace vantrel::http {

namespace detail {
struct ServerState;
}

inline const vantrel::Error kErrServerClosed{"http: Server closed", 0, ServeErrc::Closed};
inline const vantrel::Error kErrDeadlineExceeded{"context deadline exceeded", 0, ServeErrc::DeadlineExceeded};

// Limits on what one request may hold in memory.
inline constexpr std::size_t kMaxHeaderBytes = 8 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// How much a client may hold. Every timeout closes the connection when it
// passes; a request whose handler runs is never timed.
struct ServerOptions {
  // Connections open at once. When full, a new connection closes the one
  // that has waited longest without a request in progress (its wait began
  // at accept or when its last answer was written; a request whose body is
  // still coming counts as waiting); when none waits, the one whose answer
  // has made no progress for longest, at least kBlockedWrite; otherwise the
  // new connection is closed at once.
  std::size_t MaxConnections = 1024;
  // From a request's first byte to the end of its header and body; also
  // bounds a handshake from accept, for streams that have one.
  std::chrono::nanoseconds ReadHeaderTimeout = std::chrono::seconds(10);
  // Waiting for a request's first byte, on a new or kept-alive connection.
  std::chrono::nanoseconds IdleTimeout = std::chrono::minutes(5);
  // Writing one answer.
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(30);
  // The bytes of all answers waiting to be written, over every connection.
  // A request goes to a handler only while they are below it (or none
  // waits), so it may be passed by at most what the handlers running at
  // that moment make; past it, handlers wait holding no thread, and the
  // answer that has made no progress for longest (at least kBlockedWrite)
  // is closed to make room.
  std::size_t MaxBufferedBytes = std::size_t{32} << 20;
  // Handler threads; requests beyond them wait in order of arrival.
  std::size_t MaxWorkers = 8;
  bool operator==(const ServerOptions&) const = default;
};

// How long an answer must have made no progress before its connection may
// be closed to make room: a slow reader that is still reading keeps going.
inline constexpr auto kBlockedWrite = std::chrono::seconds(1);

// Why a connection ended, as the server counts it. A connection ends for
// its first reason: one evicted while a timeout runs counts as evicted.
enum class CloseReason {
  Evicted,          // closed to make room for a new connection
  IdleTimeout,      // no request began within IdleTimeout
  ReadTimeout,      // a request (or a TLS handshake) not read within ReadHeaderTimeout
  WriteTimeout,     // an answer not written within WriteTimeout
  HandshakeFailed,  // the TLS handshake failed
  Client,           // anything else: the client left or asked to close, or its request ended it
  WriteBlocked,     // its answer made no progress and room was needed
};
inline constexpr std::size_t kCloseReasons = 7;

// Requests the server answered itself instead of passing them to the
// handler. A gate's answer counts by its status: 429 rate limited, 401
// unauthorized, 503 busy; the server's own error answers (a malformed
// request, too large a header or body) count as bad requests.
enum class RejectReason { RateLimited, Unauthorized, Busy, BadRequest };
inline constexpr std::size_t kRejectReasons = 4;

// What a server counted since it was made. Written on the serving thread,
// read from any: each value on its own, no snapshot across them.
struct ServerStats {
  std::atomic<std::int64_t> Open{0};  // connections counted against MaxConnections
  std::atomic<std::int64_t> Buffered{0};  // bytes of answers waiting to be written
  std::array<std::atomic<std::uint64_t>, kCloseReasons> Closed{};  // by CloseReason
  std::array<std::atomic<std::uint64_t>, kRejectReasons> Rejected{};  // by RejectReason
  // Connections closed during a shutdown are not counted.
};

// What one connection is served with; asked for for each connection, so a
// renewed certificate serves the connections that come after it.
struct ConnectionSetup {
  std::shared_ptr<boost::asio::ssl::context> Tls;  // null: plain HTTP
  std::vector<Header> Headers;                      // set on every answer
};

// A gate's answer: nullopt lets the request through to the next gate, and
// past the last one to a worker.
using GateDone = std::move_only_function<void(std::optional<Response>)>;
// Runs for every request, on the serving thread, before it is queued for a
// worker, so a gate must never block. It answers through done exactly once,
// at once or later from any thread; the request waits for it without
// holding a thread. An answer ends the request there: no worker is taken.
using Gate = std::function<void(const Request&, GateDone)>;

struct Security {
  // Asked for at accept on the serving thread, or with Tls on a handshake
  // thread (at most one per core, shared by the process), where building a
  // TLS context cannot hold up other connections. Thread-safe with Tls.
  std::function<std::shared_ptr<const ConnectionSetup>()> Setup;  // empty: plain, no extra headers
  // Every connection is TLS: Setup must give a context. Without it, one
  // that does is closed.
  bool Tls = false;
};

// Everything a server is made with; only the limits change later (SetLimits).
struct ServerSetup {
  std::string Address;  // "host:port", opened by ListenAndServe unless Listener is given
  std::optional<http::Listener> Listener;  // served instead of opening Address
  http::Handler Handler;
  ServerOptions Options;
  // Where the server reports faults it answers for itself (a worker that
  // could not start, a handler that threw). Standard error when empty.
  std::function<void(std::string_view)> ErrorLog;
  // TLS and extra headers. With TLS, a connection's handshake runs on a
  // handshake thread, never on the serving thread; it is bounded from
  // accept by ReadHeaderTimeout and counts as waiting (it may be closed to
  // make room); one that fails is closed without an answer.
  http::Security Security;
  // Every request passes the gates in this order, then goes to a worker.
  std::vector<Gate> Gates;
};

class Server {
 public:
  // Nothing happens until ListenAndServe.
  explicit Server(ServerSetup setup);
  // Serves handler on address with options, without TLS or gates.
  Server(std::string address, Handler handler, ServerOptions options = {});
  // Never blocks on a running handler: idle workers are joined, busy ones
  // left to finish on their own.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // From any thread, while serving or before: new bounds on connections
  // (MaxConnections) and buffered answers (MaxBufferedBytes) and new
  // timeouts, taken on the serving thread. A lower budget applies to new
  // connections; open ones are closed only by the usual eviction. A timeout
  // already armed runs out as it was set. MaxWorkers is ignored.
  void SetLimits(const ServerOptions& options);

  // The server's counts; valid as long as the caller holds the pointer,
  // the server gone or not.
  std::shared_ptr<const ServerStats> Stats() const;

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
