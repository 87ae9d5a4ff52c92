#pragma once

// The life of one connection, as an explicit sequence repeated per request:
// wait for the first byte (idle timeout), read the header and body (read
// timeout), pass the gates, dispatch to a worker, write the answer (write
// timeout). Past a timeout the connection is closed. A template over the
// stream, so a TLS stream (asio::ssl::stream<tcp::socket>) runs the same
// sequence after its handshake. Serving thread only, but for a TLS
// handshake's steps, which run on a handshake thread (handshake_pool.h).

// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "lib/http/handshake_pool.h"
#include "lib/http/message.h"
#include "lib/http/server_state.h"

namespace vantrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Room for a full header block plus what a client pipelines behind it; the
// body streams through into the request's string.
inline constexpr std::size_t kReadBufferLimit = 2 * kMaxHeaderBytes;
// The first read of a request: small, so a connection that sends a few
// bytes and stops holds little.
inline constexpr std::size_t kFirstReadBytes = 512;
// How much of an unwanted request we read after an error answer, so that
// closing does not reset the connection before the client reads the answer.
inline constexpr std::size_t kLingerBytes = 256 * 1024;
inline constexpr auto kLingerTime = std::chrono::milliseconds(500);

inline std::string_view sv(beast::string_view text) { return {text.data(), text.size()}; }

inline auto awaitable(beast::error_code& ec) { return asio::redirect_error(asio::use_awaitable, ec); }

// A TLS connection's stream. Its engine is made on a handshake thread from
// the TLS context current at that moment; the socket belongs to the serving
// thread's event loop from accept to close.
class TlsStream {
 public:
  using executor_type = asio::ip::tcp::socket::executor_type;
  using Engine = asio::ssl::stream<asio::ip::tcp::socket&>;

  explicit TlsStream(asio::ip::tcp::socket s) : socket(std::move(s)) {}
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return socket.get_executor(); }
  // The socket, as beast::get_lowest_layer finds it.
  asio::ip::tcp::socket& next_layer() { return socket; }

  Engine& Start(asio::ssl::context& context) { return engine.emplace(socket, context); }

  // After Start only.
  template <typename Buffers, typename Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return engine->async_read_some(buffers, std::forward<Token>(token));
  }
  template <typename Buffers, typename Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return engine->async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  asio::ip::tcp::socket socket;
  std::optional<Engine> engine;  // declared after the socket it refers to: goes first
};

template <typename Stream>
class Connection final : public ConnSlot {
 public:
  template <typename Arg>
  Connection(ServerState& owner, Arg&& arg)
      : ConnSlot(owner), stream(std::forward<Arg>(arg)), wake(stream.get_executor()), deadline(stream.get_executor()) {}
  ~Connection() override {
    handshakeFd = -1;  // nobody else holds it any more
    Close();
  }

  void Close() override {
    if (handshakeFd >= 0) {
      // A handshake thread drives the stream: only the kernel is told, so
      // the handshake fails at its next step; the socket is closed once the
      // stream is back on this thread.
      ::shutdown(handshakeFd, SHUT_RDWR);
      closeAsked = true;
      return;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
  }

  Stream stream;
  asio::steady_timer wake;      // the worker's hand-back; the linger deadline
  asio::steady_timer deadline;  // the current step's timeout
  bool handled = false;
  bool closeAfter = false;      // the handler failed: end the connection
  Request request;
  Response response;
  // What it was accepted with: held, so a reload does not pull the TLS
  // context from under it. Null without a web configuration.
  std::shared_ptr<const ConnectionSetup> setup;
  // While a handshake thread holds the stream: its descriptor, else -1.
  int handshakeFd = -1;
  bool closeAsked = false;   // Close came while a handshake thread held the stream
  bool handshakeOk = false;  // written by the handshake thread before its hand-back
};

// The configured headers go on every answer, the server's own included.
inline void addSetupHeaders(const ConnectionSetup* setup, Response& response) {
  if (!setup) return;
  for (const Header& h : setup->Headers) response.Set(h.Name, h.Value);
}

// Closes the connection once timeout has passed, unless re-armed or
// disarmed first; why is what the close counts as.
template <typename Conn>
void arm(const std::shared_ptr<Conn>& conn, std::chrono::nanoseconds timeout, CloseReason why) {
  using Clock = asio::steady_timer::clock_type;
  auto now = Clock::now();
  auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now);
  conn->deadline.expires_at(timeout < room ? now + std::chrono::duration_cast<Clock::duration>(timeout)
                                           : Clock::time_point::max());
  conn->deadline.async_wait([weak = std::weak_ptr<Conn>(conn), why](const beast::error_code& ec) {
    if (ec) return;
    auto c = weak.lock();
    // Re-armed after this wait completed but before it ran.
    if (!c || c->deadline.expiry() > Clock::now()) return;
    c->Ending(why);
    c->Close();
  });
}

// A wait that completed just before this still finds a deadline in the
// future, and leaves the connection alone.
template <typename Conn>
void disarm(const std::shared_ptr<Conn>& conn) {
  conn->deadline.expires_at(asio::steady_timer::time_point::max());
}

// Writes an error answer of the server's own and ends the connection, reading
// what the client still sends for a moment so that it gets the answer rather
// than a reset.
template <typename Stream>
asio::awaitable<void> answerAndClose(ServerState* st, std::shared_ptr<Connection<Stream>> conn, unsigned version,
                                     int status, std::string_view text) {
  st->Reject(RejectReason::BadRequest);
  Response response;
  Error(response, text, status);
  addSetupHeaders(conn->setup.get(), response);
  bool keepAlive = false;
  auto message = BuildResponse(response, version == 10 ? 10 : 11, false, keepAlive);
  beast::error_code ec;
  arm(conn, st->options.WriteTimeout, CloseReason::WriteTimeout);
  co_await bhttp::async_write(conn->stream, message, awaitable(ec));
  disarm(conn);
  if (ec) co_return;
  beast::get_lowest_layer(conn->stream).shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  conn->wake.expires_after(kLingerTime);
  conn->wake.async_wait([weak = std::weak_ptr(conn)](const beast::error_code& waited) {
    auto c = weak.lock();
    beast::error_code ignored;
    if (!waited && c) beast::get_lowest_layer(c->stream).cancel(ignored);
  });
  std::array<char, 4096> scratch;
  std::size_t total = 0;
  while (total < kLingerBytes) {
    std::size_t n = co_await beast::get_lowest_layer(conn->stream).async_read_some(asio::buffer(scratch),
                                                                                   awaitable(ec));
    if (ec) break;
    total += n;
  }
  conn->wake.cancel();
}

// Step 1: one request, read whole. nullopt ends the connection: the client
// left or timed out, or its request was bad and has been answered.
template <typename Stream>
asio::awaitable<std::optional<BeastRequest>> readRequest(ServerState* st, std::shared_ptr<Connection<Stream>> conn,
                                                         beast::flat_buffer& buffer) {
  beast::error_code ec;
  if (buffer.size() == 0) {
    arm(conn, st->options.IdleTimeout, CloseReason::IdleTimeout);
    std::size_t n = co_await conn->stream.async_read_some(buffer.prepare(kFirstReadBytes), awaitable(ec));
    if (ec) co_return std::nullopt;
    buffer.commit(n);
  }
  // From the first byte on, header and body share one deadline.
  arm(conn, st->options.ReadHeaderTimeout, CloseReason::ReadTimeout);
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  co_await bhttp::async_read_header(conn->stream, buffer, parser, awaitable(ec));
  if (!ec) {
    std::string_view text;
    if (int status = FramingStatus(parser.get(), text)) {
      disarm(conn);
      co_await answerAndClose(st, conn, parser.get().version(), status, text);
      co_return std::nullopt;
    }
  }
  if (!ec && !parser.is_done()) {
    const auto& header = parser.get();
    if (header.version() >= 11 && beast::iequals(header[bhttp::field::expect], "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(conn->stream, asio::buffer(kContinue.data(), kContinue.size()), awaitable(ec));
      if (ec) co_return std::nullopt;
    }
    co_await bhttp::async_read(conn->stream, buffer, parser, awaitable(ec));
  }
  disarm(conn);
  if (ec) {
    std::string_view text;
    std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
    if (int status = ReadErrorStatus(ec, received, text)) {
      unsigned version = parser.is_header_done() ? parser.get().version() : 11;
      co_await answerAndClose(st, conn, version, status, text);
    }
    co_return std::nullopt;
  }
  co_return parser.release();
}

// Step 2: the handler runs on a worker; the connection waits for the hand-back
// without holding a thread. Leaves the answer in conn->response.
template <typename Stream>
asio::awaitable<void> dispatch(ServerState* st, std::shared_ptr<Connection<Stream>> conn) {
  conn->handled = false;
  auto submitted = st->pool.Submit([state = st->shared_from_this(), conn]() mutable {
    state->RunHandler(conn->request, conn->response, conn->closeAfter, conn->Peer);
    // The reference moves into the hand-back, so the worker keeps none.
    auto& ioc = state->ioc;
    asio::post(ioc, [conn = std::move(conn)] {
      conn->handled = true;
      conn->wake.cancel();
    });
  });
  if (!submitted) {
    st->LogError(fmt::format("http: cannot serve {} from {}: {}", conn->request.Target, conn->Peer,
                             submitted.error().Message));
    conn->response = Response{};
    Error(conn->response, "Internal Server Error", 500);
    co_return;
  }
  beast::error_code ec;
  conn->wake.expires_at(asio::steady_timer::time_point::max());
  while (!conn->handled) co_await conn->wake.async_wait(awaitable(ec));
}

// Step 3: the answer, written whole. False ends the connection.
template <typename Stream>
asio::awaitable<bool> writeResponse(ServerState* st, std::shared_ptr<Connection<Stream>> conn, unsigned version,
                                    bool head, bool keepAlive) {
  if (conn->closeAfter || st->closing) keepAlive = false;
  addSetupHeaders(conn->setup.get(), conn->response);
  auto out = BuildResponse(conn->response, version, head, keepAlive);
  beast::error_code ec;
  arm(conn, st->options.WriteTimeout, CloseReason::WriteTimeout);
  co_await bhttp::async_write(conn->stream, out, awaitable(ec));
  disarm(conn);
  co_return !ec && keepAlive;
}

// Step 0, for a stream that has one (TLS): the handshake, bounded by the read
// timeout from accept, while the connection still counts as waiting and may
// be closed to make room. A TLS stream adds its own overload; a plain socket
// has nothing to do.
inline asio::awaitable<bool> handshake(ServerState*, std::shared_ptr<Connection<asio::ip::tcp::socket>>) {
  co_return true;
}

// On a handshake thread: the handshake's result goes back to the serving
// thread, and the reference to the connection with it.
inline void handBack(ServerState& st, std::shared_ptr<Connection<TlsStream>> conn, bool ok) {
  conn->handshakeOk = ok;
  asio::post(st.ioc, [conn = std::move(conn)] {
    conn->handled = true;
    conn->wake.cancel();
  });
}

// The TLS context is looked up (a changed web configuration is read again)
// and the handshake's crypto runs on a handshake thread; this thread only
// carries the socket's bytes and waits for the result without blocking.
inline asio::awaitable<bool> handshake(ServerState* st, std::shared_ptr<Connection<TlsStream>> conn) {
  auto executor = HandshakePool::Get().Take();
  if (!executor) {
    st->LogError(fmt::format("http: cannot serve {}: {}", conn->Peer, executor.error().Message));
    co_return false;
  }
  arm(conn, st->options.ReadHeaderTimeout, CloseReason::ReadTimeout);
  conn->handled = false;
  conn->handshakeFd = beast::get_lowest_layer(conn->stream).native_handle();
  auto run = [state = st->shared_from_this(), conn, on = *executor]() mutable {
    try {
      std::shared_ptr<const ConnectionSetup> setup = state->security.Setup();
      if (!setup || !setup->Tls) return handBack(*state, std::move(conn), false);
      conn->setup = setup;
      TlsStream::Engine& engine = conn->stream.Start(*setup->Tls);
      // Every later step runs here too: the completion's executor is this
      // pool's, and the stream's own steps follow it.
      engine.async_handshake(asio::ssl::stream_base::server,
                             asio::bind_executor(on, [state, conn](const beast::error_code& ec) mutable {
                               handBack(*state, std::move(conn), !ec);
                             }));
    } catch (...) {
      // A setup that threw, or an engine OpenSSL could not make: that
      // connection is closed, serving goes on.
      if (conn) handBack(*state, std::move(conn), false);
    }
  };
  asio::post(*executor, std::move(run));
  beast::error_code ec;
  conn->wake.expires_at(asio::steady_timer::time_point::max());
  while (!conn->handled) co_await conn->wake.async_wait(awaitable(ec));
  conn->handshakeFd = -1;
  disarm(conn);
  if (conn->handshakeOk && !conn->closeAsked) co_return true;
  conn->Ending(CloseReason::HandshakeFailed);
  co_return false;
}

// Step 1½: one gate on the serving thread. Its answer may come from another
// thread (the password verifier); it is handed back as a worker's is.
// nullopt lets the request through.
template <typename Stream>
asio::awaitable<std::optional<Response>> gate(ServerState* st, std::shared_ptr<Connection<Stream>> conn,
                                              const Gate& check) {
  struct Shared {
    std::mutex mutex;
    bool done = false;
    bool waiting = false;  // the coroutine waits for the hand-back
    std::optional<Response> answer;
  };
  auto shared = std::make_shared<Shared>();
  conn->handled = false;
  check(conn->request, [shared, conn, state = st->shared_from_this()](
                                        std::optional<Response> answer) mutable {
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done = true;
    if (!shared->waiting) return;  // answered inside Check: seen at once
    asio::post(state->ioc, [conn = std::move(conn)] {
      conn->handled = true;
      conn->wake.cancel();
    });
  });
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->done) shared->waiting = true;
  }
  beast::error_code ec;
  conn->wake.expires_at(asio::steady_timer::time_point::max());
  while (shared->waiting && !conn->handled) co_await conn->wake.async_wait(awaitable(ec));
  std::lock_guard lock(shared->mutex);
  co_return std::move(shared->answer);
}

// A gate's refusal, counted by its status.
inline void countRefusal(ServerState* st, int status) {
  switch (status) {
    case 429: return st->Reject(RejectReason::RateLimited);
    case 401: return st->Reject(RejectReason::Unauthorized);
    case 503: return st->Reject(RejectReason::Busy);
    default: return;
  }
}

// A connection from accept to close. The server has counted it already
// (ServerState::Enter); it stops counting when the connection is destroyed.
template <typename Stream>
asio::awaitable<void> Serve(ServerState* st, std::shared_ptr<Connection<Stream>> conn) {
  beast::error_code ec;
  if (auto peer = beast::get_lowest_layer(conn->stream).remote_endpoint(ec); !ec) {
    conn->Peer = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    conn->PeerAddress = peer.address().to_string();
  }
  if (!co_await handshake(st, conn)) co_return;
  beast::flat_buffer buffer(kReadBufferLimit);
  while (!st->closing) {
    auto message = co_await readRequest(st, conn, buffer);
    if (!message) break;
    // Shut down between reading and here: the request is dropped unanswered,
    // as the connection was idle when the shutdown began.
    if (st->closing) break;
    unsigned version = message->version();
    if (!ValidTarget(sv(message->method_string()), sv(message->target()))) {
      co_await answerAndClose(st, conn, version, 400, "400 Bad Request: invalid request target");
      break;
    }
    bool keepAlive = message->keep_alive();
    bool head = message->method() == bhttp::verb::head;
    st->Busy(*conn);
    conn->response = Response{};
    FillRequest(conn->request, std::move(*message));
    conn->request.PeerAddress = conn->PeerAddress;
    // The gates answer before the request is queued, on the serving
    // thread, taking no worker.
    std::optional<Response> refused;
    for (const Gate& check : st->gates) {
      refused = co_await gate(st, conn, check);
      if (refused) break;
    }
    if (refused) {
      countRefusal(st, refused->Status);
      conn->response = std::move(*refused);
    } else {
      co_await dispatch(st, conn);
    }
    bool more = co_await writeResponse(st, conn, version, head, keepAlive);
    conn->request = Request{};
    conn->response = Response{};
    if (!more) break;
    st->Waiting(*conn);
    // An idle connection keeps no more than it needs for the next request.
    if (buffer.size() == 0) buffer.shrink_to_fit();
  }
  beast::get_lowest_layer(conn->stream).shutdown(asio::ip::tcp::socket::shutdown_both, ec);
  conn->Close();
}

}  // namespace vantrel::http::detail
