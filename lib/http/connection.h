#pragma once

// The life of one connection, as an explicit sequence repeated per request:
// wait for the first byte (idle timeout), read the header (read timeout),
// pass the gates, read and drop the body (read timeout), wait for room for
// an answer, dispatch to a worker, write the answer (write timeout). Past a
// timeout the connection is closed. A template over the
// stream, so a TLS stream (asio::ssl::stream<tcp::socket>) runs the same
// sequence after its handshake. Serving thread only, but for a TLS
// handshake's steps, which run on a handshake thread (handshake_pool.h).

// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <limits>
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
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/format.h>

#include "lib/http/handshake_pool.h"
#include "lib/http/message.h"
#include "lib/http/server_state.h"

namespace vantrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

// Room for a full header block plus what a client pipelines behind it; a
// body streams through it and is dropped.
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
    closed = true;
    // A wait for room ends with it; a wait for a worker or a gate goes on
    // until handed back (they loop on handled).
    wake.cancel();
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

  void Granted() override {
    granted = true;
    wake.cancel();
  }

  Stream stream;
  asio::steady_timer wake;      // hand-backs and grants; the linger deadline
  asio::steady_timer deadline;  // the current step's timeout
  bool handled = false;         // another thread handed the connection back
  bool granted = false;         // room for its answer was granted
  bool closed = false;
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

// One step's timeout, for as long as it is in scope: past it the connection
// is closed, and the close counts as why.
template <typename Conn>
class Deadline {
 public:
  using Clock = asio::steady_timer::clock_type;

  Deadline(const std::shared_ptr<Conn>& conn, std::chrono::nanoseconds timeout, CloseReason why) : conn(conn) {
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
  ~Deadline() { conn->deadline.expires_at(Clock::time_point::max()); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

 private:
  std::shared_ptr<Conn> conn;
};

// Another thread (a worker, a handshake thread, the password verifier) is
// done with the connection: its coroutine resumes on the serving thread. The
// reference moves into the hand-back, so that thread keeps none.
template <typename Conn>
void handBack(asio::io_context& ioc, std::shared_ptr<Conn> conn) {
  asio::post(ioc, [conn = std::move(conn)] {
    conn->handled = true;
    conn->wake.cancel();
  });
}

// Waits, holding no thread, for the hand-back; set conn.handled to false
// before handing the connection out.
template <typename Conn>
asio::awaitable<void> handedBack(Conn& conn) {
  beast::error_code ec;
  conn.wake.expires_at(asio::steady_timer::time_point::max());
  while (!conn.handled) co_await conn.wake.async_wait(awaitable(ec));
}

// Writes one answer whole, its bytes counted against the bound on buffered
// answers while it is written, its progress seen by the eviction of blocked
// answers. True when all of it was written.
template <typename Stream>
asio::awaitable<bool> writeAnswer(ServerState* st, std::shared_ptr<Connection<Stream>> conn, BeastResponse& message) {
  std::size_t bytes = message.body().size();
  for (const auto& field : message) bytes += field.name_string().size() + field.value().size() + 4;
  st->StartWriting(*conn, bytes);
  beast::error_code ec;
  {
    Deadline guard(conn, st->options.WriteTimeout, CloseReason::WriteTimeout);
    bhttp::response_serializer<bhttp::string_body> serializer(message);
    while (!serializer.is_done()) {
      std::size_t n = co_await bhttp::async_write_some(conn->stream, serializer, awaitable(ec));
      if (ec) break;
      if (n > 0) st->WriteProgress(*conn);
    }
  }
  st->DoneWriting(*conn);
  co_return !ec;
}

// Writes an answer and ends the connection, reading what the client still
// sends for a moment (an unread body, say) so that it gets the answer rather
// than a reset.
template <typename Stream>
asio::awaitable<void> answerAndClose(ServerState* st, std::shared_ptr<Connection<Stream>> conn, unsigned version,
                                     Response answer) {
  addSetupHeaders(conn->setup.get(), answer);
  auto message = BuildResponse(answer, version == 10 ? 10 : 11, false, false);
  if (!co_await writeAnswer(st, conn, message)) co_return;
  beast::error_code ec;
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

// The server's own error answer, then the close.
template <typename Stream>
asio::awaitable<void> refuse(ServerState* st, std::shared_ptr<Connection<Stream>> conn, unsigned version,
                             Refusal refusal) {
  st->Reject(RejectReason::BadRequest);
  Response response;
  Error(response, refusal.Text, refusal.Status);
  co_await answerAndClose(st, conn, version, std::move(response));
}

using Parser = bhttp::request_parser<DiscardBody>;

// Answers a request that could not be read, when it calls for an answer.
template <typename Stream>
asio::awaitable<void> readFailed(ServerState* st, std::shared_ptr<Connection<Stream>> conn, Parser& parser,
                                 beast::flat_buffer& buffer, const beast::error_code& ec, bool inBody) {
  std::string_view received(static_cast<const char*>(buffer.data().data()), buffer.size());
  if (auto refusal = ReadErrorStatus(ec, received, inBody)) {
    unsigned version = parser.is_header_done() ? parser.get().version() : 11;
    co_await refuse(st, conn, version, *refusal);
  }
}

// Step 1: a request's header, into parser. False ends the connection: the
// client left or timed out, or its request was bad and has been answered.
template <typename Stream>
asio::awaitable<bool> readHeader(ServerState* st, std::shared_ptr<Connection<Stream>> conn,
                                 beast::flat_buffer& buffer, Parser& parser) {
  beast::error_code ec;
  if (buffer.size() == 0) {
    Deadline idle(conn, st->options.IdleTimeout, CloseReason::IdleTimeout);
    std::size_t n = co_await conn->stream.async_read_some(buffer.prepare(kFirstReadBytes), awaitable(ec));
    if (ec) co_return false;
    buffer.commit(n);
  }
  {
    // From the first byte on, header and body share the read timeout.
    Deadline reading(conn, st->options.ReadHeaderTimeout, CloseReason::ReadTimeout);
    bool lineSeen = false;
    for (;;) {
      // The request line is looked at before the parser, which refuses any
      // HTTP/1 minor version but 0 and 1.
      if (!lineSeen) {
        auto data = buffer.data();
        lineSeen = PatchMinorVersion(static_cast<char*>(data.data()), data.size());
      }
      if (buffer.size() > 0) {
        std::size_t used = parser.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec != bhttp::error::need_more) break;
        if (parser.is_header_done()) break;
      }
      ec = {};
      std::size_t room = std::min<std::size_t>(buffer.max_size() - buffer.size(), 65536);
      if (room == 0) {
        ec = bhttp::error::buffer_overflow;
        break;
      }
      std::size_t n = co_await conn->stream.async_read_some(buffer.prepare(room), awaitable(ec));
      buffer.commit(n);
      if (ec == asio::error::eof) {
        ec = parser.got_some() ? beast::error_code(bhttp::error::partial_message)
                               : beast::error_code(bhttp::error::end_of_stream);
        break;
      }
      if (ec) co_return false;
    }
  }
  if (ec && !(ec == bhttp::error::need_more && parser.is_header_done())) {
    co_await readFailed(st, conn, parser, buffer, ec, false);
    co_return false;
  }
  if (auto refusal = FramingStatus(parser.get())) {
    co_await refuse(st, conn, parser.get().version(), *refusal);
    co_return false;
  }
  co_return true;
}

// Step 3, after the gates: the body, read through the buffer and dropped.
// Every byte of it counts against kMaxBodyBytes, chunk-size lines,
// extensions and trailers too. False ends the connection: too large (413),
// malformed (400), or the client left or timed out.
template <typename Stream>
asio::awaitable<bool> discardBody(ServerState* st, std::shared_ptr<Connection<Stream>> conn,
                                  beast::flat_buffer& buffer, Parser& parser) {
  unsigned version = parser.get().version();
  if (auto length = parser.content_length(); length && *length > kMaxBodyBytes) {
    co_await refuse(st, conn, version, Refusal{413, "413 Request Entity Too Large"});
    co_return false;
  }
  beast::error_code ec;
  Deadline reading(conn, st->options.ReadHeaderTimeout, CloseReason::ReadTimeout);
  if (version >= 11 && beast::iequals(parser.get()[bhttp::field::expect], "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(conn->stream, asio::buffer(kContinue.data(), kContinue.size()), awaitable(ec));
    if (ec) co_return false;
  }
  std::size_t read = 0;
  while (!parser.is_done()) {
    read += co_await bhttp::async_read_some(conn->stream, buffer, parser, awaitable(ec));
    if (ec) {
      co_await readFailed(st, conn, parser, buffer, ec, true);
      co_return false;
    }
    if (read > kMaxBodyBytes) {
      co_await refuse(st, conn, version, Refusal{413, "413 Request Entity Too Large"});
      co_return false;
    }
  }
  conn->request.Received = std::chrono::steady_clock::now();
  co_return true;
}

// Step 4: room for an answer, then the handler on a worker; the connection
// waits for both without holding a thread. Leaves the answer in
// conn->response. False when the connection was closed while it waited.
template <typename Stream>
asio::awaitable<bool> dispatch(ServerState* st, std::shared_ptr<Connection<Stream>> conn) {
  if (!st->TakeRoom(*conn)) {
    beast::error_code ec;
    conn->granted = false;
    conn->wake.expires_at(asio::steady_timer::time_point::max());
    while (!conn->granted && !conn->closed) co_await conn->wake.async_wait(awaitable(ec));
    if (!conn->granted) {
      st->LeaveRoomQueue(*conn);
      co_return false;
    }
  }
  conn->handled = false;
  auto submitted = st->pool.Submit([state = st->shared_from_this(), conn]() mutable {
    conn->closeAfter = state->RunHandler(conn->request, conn->response, conn->Peer);
    auto& ioc = state->ioc;
    handBack(ioc, std::move(conn));
  });
  if (submitted) {
    co_await handedBack(*conn);
  } else {
    st->LogError(fmt::format("http: cannot serve {} from {}: {}", conn->request.Target, conn->Peer,
                             submitted.error().Message));
    conn->response = Response{};
    Error(conn->response, "Internal Server Error", 500);
  }
  st->HandlerDone();
  co_return true;
}

// Step 5: the answer, written whole. False ends the connection.
template <typename Stream>
asio::awaitable<bool> writeResponse(ServerState* st, std::shared_ptr<Connection<Stream>> conn, unsigned version,
                                    bool head, bool keepAlive) {
  if (conn->closeAfter || st->closing) keepAlive = false;
  addSetupHeaders(conn->setup.get(), conn->response);
  auto message = BuildResponse(conn->response, version, head, keepAlive);
  conn->response = Response{};  // what the message did not take goes now
  bool written = co_await writeAnswer(st, conn, message);
  co_return written && message.keep_alive();
}

// Step 0, for a stream that has one (TLS): the handshake, bounded by the read
// timeout from accept, while the connection still counts as waiting and may
// be closed to make room. A TLS stream adds its own overload; a plain socket
// has nothing to do.
inline asio::awaitable<bool> handshake(ServerState*, std::shared_ptr<Connection<asio::ip::tcp::socket>>) {
  co_return true;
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
  {
    Deadline reading(conn, st->options.ReadHeaderTimeout, CloseReason::ReadTimeout);
    conn->handled = false;
    conn->handshakeFd = beast::get_lowest_layer(conn->stream).native_handle();
    // On the handshake thread: the result goes back with the connection.
    auto done = [state = st->shared_from_this()](std::shared_ptr<Connection<TlsStream>> c, bool ok) {
      c->handshakeOk = ok;
      handBack(state->ioc, std::move(c));
    };
    auto run = [state = st->shared_from_this(), conn, on = *executor, done]() mutable {
      try {
        std::shared_ptr<const ConnectionSetup> setup = state->security.Setup();
        if (!setup || !setup->Tls) return done(std::move(conn), false);
        conn->setup = setup;
        TlsStream::Engine& engine = conn->stream.Start(*setup->Tls);
        // Every later step runs here too: the completion's executor is this
        // pool's, and the stream's own steps follow it.
        engine.async_handshake(asio::ssl::stream_base::server,
                               asio::bind_executor(on, [conn, done](const beast::error_code& ec) mutable {
                                 done(std::move(conn), !ec);
                               }));
      } catch (...) {
        // A setup that threw, or an engine OpenSSL could not make: that
        // connection is closed, serving goes on.
        if (conn) done(std::move(conn), false);
      }
    };
    asio::post(*executor, std::move(run));
    co_await handedBack(*conn);
    conn->handshakeFd = -1;
  }
  if (conn->handshakeOk && !conn->closeAsked) co_return true;
  conn->Ending(CloseReason::HandshakeFailed);
  co_return false;
}

// Step 2: one gate on the serving thread. Its answer may come from another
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
  check(conn->request, [shared, conn, state = st->shared_from_this()](std::optional<Response> answer) mutable {
    std::lock_guard lock(shared->mutex);
    shared->answer = std::move(answer);
    shared->done = true;
    if (shared->waiting) handBack(state->ioc, std::move(conn));
    // else answered inside the check: seen at once
  });
  bool wait = false;
  {
    std::lock_guard lock(shared->mutex);
    if (!shared->done) shared->waiting = wait = true;
  }
  if (wait) co_await handedBack(*conn);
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
  conn->SetSocket(beast::get_lowest_layer(conn->stream).native_handle());
  if (auto peer = beast::get_lowest_layer(conn->stream).remote_endpoint(ec); !ec) {
    conn->Peer = fmt::format("{}:{}", peer.address().to_string(), peer.port());
    conn->PeerAddress = peer.address().to_string();
  }
  if (!co_await handshake(st, conn)) co_return;
  beast::flat_buffer buffer(kReadBufferLimit);
  while (!st->closing) {
    Parser parser;
    parser.header_limit(kMaxHeaderBytes);
    // The body is counted here, wire bytes and all, and never kept. Not
    // boost::none: Boost 1.74 compares a length with it as with zero.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (!co_await readHeader(st, conn, buffer, parser)) break;
    // Shut down between reading and here: the request is dropped unanswered,
    // as the connection was idle when the shutdown began.
    if (st->closing) break;
    const BeastRequest& header = parser.get();
    unsigned version = header.version();
    if (!ValidTarget(sv(header.method_string()), sv(header.target()))) {
      co_await refuse(st, conn, version, Refusal{400, "400 Bad Request: invalid request target"});
      break;
    }
    bool keepAlive = header.keep_alive();
    bool head = header.method() == bhttp::verb::head;
    // A request is in progress once read whole; while its body is still on
    // the wire, the connection may be closed to make room like an idle one.
    const bool bodyPending = !parser.is_done();
    if (!bodyPending) st->Busy(*conn);
    conn->response = Response{};
    FillRequest(conn->request, header);
    conn->request.PeerAddress = conn->PeerAddress;
    // The gates answer before a body byte is read or the request is queued,
    // on the serving thread, taking no worker.
    std::optional<Response> refused;
    for (const Gate& check : st->gates) {
      refused = co_await gate(st, conn, check);
      if (refused) break;
    }
    if (refused) {
      countRefusal(st, refused->Status);
      if (bodyPending) {
        // The body is not read for a refused request: answered, then closed.
        co_await answerAndClose(st, conn, version, std::move(*refused));
        break;
      }
      conn->response = std::move(*refused);
    } else {
      if (bodyPending) {
        if (!co_await discardBody(st, conn, buffer, parser)) break;
        st->Busy(*conn);
      }
      if (!co_await dispatch(st, conn)) break;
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
