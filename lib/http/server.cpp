// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include "lib/http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/http/connection.h"
#include "lib/http/server_state.h"

namespace vantrel::http {
namespace detail {

using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

namespace {

// Connections taken from the backlog per wake-up, so a flood of new ones
// cannot starve those already open.
constexpr int kAcceptBatch = 64;
// Out of memory for a new socket: wait this long, then take the next.
constexpr auto kAcceptPause = 10ms;
// At most one "out of descriptors" line this often.
constexpr auto kDescriptorLineEvery = 10s;
// Memory freed by closed connections goes back to the system once this many
// have closed since the last peak, a moment after the last of them.
constexpr std::size_t kTrimAfterClosed = 64;
constexpr auto kTrimDelay = 1s;

// Logs what ended a coroutine with an exception instead of losing it.
auto logFault(ServerState* st, std::string_view what) {
  return [st, what](std::exception_ptr fault) {
    if (!fault) return;
    try {
      std::rethrow_exception(fault);
    } catch (const std::exception& e) {
      st->LogError(fmt::format("http: {} failed: {}", what, e.what()));
    } catch (...) {
      st->LogError(fmt::format("http: {} failed: unknown exception", what));
    }
  };
}

void scheduleTrim(ServerState* st);

}  // namespace

ConnSlot::~ConnSlot() {
  owner->Leave(*this);
  if (closedByShutdown) return;
  const auto why = static_cast<std::size_t>(reason.value_or(CloseReason::Client));
  owner->stats->Closed[why].fetch_add(1, std::memory_order_relaxed);
}

ServerState::ServerState(std::string address, Handler handler, ServerOptions options)
    : address(std::move(address)),
      handler(std::move(handler)),
      options(options),
      pool(std::chrono::seconds(60), options.MaxWorkers) {}

void ServerState::LogError(std::string_view message) {
  if (errorLog) {
    errorLog(message);
  } else {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  }
}

void ServerState::Enter(ConnSlot& conn) {
  conn.counted = true;
  ++open;
  stats->Open.store(static_cast<std::int64_t>(open), std::memory_order_relaxed);
  peakSinceTrim = std::max(peakSinceTrim, open);
  Waiting(conn);
}

void ServerState::Waiting(ConnSlot& conn) {
  if (conn.waiting) waiting.erase(conn.waitPos);
  conn.waitPos = waiting.insert(waiting.end(), &conn);
  conn.waiting = true;
}

void ServerState::Busy(ConnSlot& conn) {
  if (!conn.waiting) return;
  waiting.erase(conn.waitPos);
  conn.waiting = false;
}

void ServerState::Leave(ConnSlot& conn) {
  Busy(conn);
  if (!conn.counted) return;
  conn.counted = false;
  --open;
  stats->Open.store(static_cast<std::int64_t>(open), std::memory_order_relaxed);
  if (peakSinceTrim >= open + kTrimAfterClosed) scheduleTrim(this);
}

bool ServerState::CloseLongestWaiting() {
  if (waiting.empty()) return false;
  ConnSlot* oldest = waiting.front();
  // Uncounted now: its coroutine ends on its own once it sees the socket closed.
  Leave(*oldest);
  oldest->Ending(CloseReason::Evicted);
  oldest->Close();
  return true;
}

void ServerState::CloseIdle() {
  beast::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  trimTimer.cancel();
  while (!waiting.empty()) {
    ConnSlot* conn = waiting.front();
    Busy(*conn);
    conn->Uncounted();
    conn->Close();
  }
}

void ServerState::RunHandler(Request& request, Response& response, bool& closeAfter, std::string_view peer) {
  auto fail = [&](std::string_view what) {
    LogError(fmt::format("http: panic serving {}: {}", peer, what));
    response = Response{};
    Error(response, "Internal Server Error", 500);
    closeAfter = true;
  };
  try {
    handler(request, response);
  } catch (const std::exception& e) {
    fail(e.what());
  } catch (...) {
    fail("unknown exception");
  }
  if (!closeAfter && (response.Status < 100 || response.Status > 999)) {
    fail(fmt::format("invalid status code {}", response.Status));
  }
}

namespace {

void scheduleTrim(ServerState* st) {
  if (st->trimPending || st->closing) return;
  st->trimPending = true;
  st->trimTimer.expires_after(kTrimDelay);
  st->trimTimer.async_wait([st](const beast::error_code& ec) {
    st->trimPending = false;
    if (ec) return;
    // Connection buffers and frames come from many small blocks: without
    // this, a burst leaves its peak resident long after it ended.
    ::malloc_trim(0);
    st->peakSinceTrim = st->open;
  });
}

// Takes a new connection into the budget: when full, the connection that has
// waited longest makes room; when none waits, the new one is closed at once.
void admit(ServerState* st, UniqueFd fd) {
  if (st->open >= st->options.MaxConnections && !st->CloseLongestWaiting()) return;
  beast::error_code ec;
  tcp::socket socket(st->ioc);
  socket.assign(st->protocol, fd.get(), ec);
  if (ec) return;
  fd.release();
  socket.set_option(tcp::no_delay(true), ec);
  if (st->security.Tls) {
    // Its setup is asked for on a handshake thread, with the handshake.
    auto conn = std::make_shared<Connection<TlsStream>>(*st, std::move(socket));
    st->Enter(*conn);
    asio::co_spawn(st->ioc, Serve(st, std::move(conn)), logFault(st, "connection"));
    return;
  }
  std::shared_ptr<const ConnectionSetup> setup;
  if (st->security.Setup) setup = st->security.Setup();
  if (setup && setup->Tls) {
    st->LogError("http: a TLS context for a server set up without TLS; connection closed");
    return;
  }
  auto conn = std::make_shared<Connection<tcp::socket>>(*st, std::move(socket));
  conn->setup = std::move(setup);
  st->Enter(*conn);
  asio::co_spawn(st->ioc, Serve(st, std::move(conn)), logFault(st, "connection"));
}

// Out of descriptors: the longest-waiting connection makes room; with none,
// the pending connection is taken with the spare descriptor and closed, so
// the backlog moves on instead of waking us again and again. False when
// neither was possible: the caller pauses rather than spin.
bool outOfDescriptors(ServerState* st, int err) {
  if (st->CloseLongestWaiting()) return true;
  auto now = std::chrono::steady_clock::now();
  if (now - st->lastDescriptorLine >= kDescriptorLineEvery) {
    st->lastDescriptorLine = now;
    st->LogError(fmt::format("http: Accept error: {}; closing new connections until descriptors are free",
                             ErrnoText(err)));
  }
  if (!st->spare) {
    st->spare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    return false;
  }
  st->spare.reset();
  UniqueFd(::accept4(st->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC));
  st->spare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  return true;
}

// Asio keeps the state of every socket it has registered in a pool that only
// grows. Made here, side by side, before any connection, those states cannot
// pin the pages a burst of connections leaves behind when it ends: at most
// MaxConnections sockets are registered at once, so the pool never grows again.
void reserveSocketStates(ServerState* st) {
  std::vector<tcp::socket> sockets;
  sockets.reserve(st->options.MaxConnections);
  beast::error_code ec;
  for (std::size_t i = 0; i < st->options.MaxConnections; ++i) {
    tcp::socket socket(st->ioc);
    socket.open(st->protocol, ec);
    if (ec) break;  // out of descriptors: the pool grows later instead
    sockets.push_back(std::move(socket));
  }
}

asio::awaitable<void> acceptLoop(ServerState* st) {
  beast::error_code ec;
  while (!st->closing) {
    co_await st->acceptor.async_wait(tcp::acceptor::wait_read, awaitable(ec));
    if (ec || st->closing) break;
    for (int i = 0; i < kAcceptBatch && !st->closing; ++i) {
      UniqueFd fd(::accept4(st->acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (fd) {
        admit(st, std::move(fd));
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if ((err == EMFILE || err == ENFILE) && outOfDescriptors(st, err)) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // The connection stays in the backlog; a short pause, not a spin.
        st->acceptRetry.expires_after(kAcceptPause);
        co_await st->acceptRetry.async_wait(awaitable(ec));
        break;
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO || err == EPERM || err == ENETDOWN ||
          err == ENOPROTOOPT || err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP ||
          err == ENETUNREACH || err == ETIMEDOUT) {
        continue;  // that connection is gone; the next one is fine
      }
      st->serveError = SystemError(fmt::format("accept tcp {}", st->display), err);
      st->ioc.stop();
      co_return;
    }
  }
}

}  // namespace
}  // namespace detail

using State = detail::ServerState;

Server::Server(std::string address, Handler handler, ServerOptions options)
    : state(std::make_shared<State>(std::move(address), std::move(handler), options)) {}

Server::~Server() {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
    // Only reached while serving when the owner skipped Shutdown.
    if (state->serving) state->ioc.stop();
  }
  state->pool.Close();
}

void Server::SetErrorLog(std::function<void(std::string_view)> log) { state->errorLog = std::move(log); }

void Server::SetSecurity(Security security) { state->security = std::move(security); }

void Server::AddGate(Gate gate) { state->gates.push_back(std::move(gate)); }
void Server::SetListener(Listener listener) { state->given = std::move(listener); }

std::expected<void, vantrel::Error> Server::ListenAndServe(std::function<void(std::uint16_t)> onListening) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  // Held while serving, so the state outlives a Server destroyed meanwhile.
  std::shared_ptr<State> st = state;
  {
    std::lock_guard lock(st->mutex);
    if (st->closing) return std::unexpected(kErrServerClosed);
    if (st->serving) return std::unexpected(vantrel::Error{"http: Server already serving"});
    st->serving = true;
  }
  auto finish = [&] {
    boost::beast::error_code ignored;
    st->acceptor.close(ignored);
    std::lock_guard lock(st->mutex);
    st->serving = false;
    st->stopped.notify_all();
  };

  std::optional<Listener> given = std::exchange(st->given, std::nullopt);
  std::expected<Listener, vantrel::Error> listener =
      given ? std::expected<Listener, vantrel::Error>(std::move(*given)) : OpenListener(st->address);
  if (!listener) {
    finish();
    return std::unexpected(listener.error());
  }
  st->protocol = listener->Family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::beast::error_code ec;
  st->acceptor.assign(st->protocol, listener->Fd.get(), ec);
  if (ec) {
    finish();
    return std::unexpected(vantrel::Error{fmt::format("listen tcp {}: {}", listener->Display, ec.message())});
  }
  listener->Fd.release();
  st->display = listener->Display;
  st->spare = UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  std::uint16_t port = st->acceptor.local_endpoint(ec).port();
  if (st->closing) {
    finish();
    return std::unexpected(kErrServerClosed);
  }
  detail::reserveSocketStates(st.get());
  if (onListening) onListening(port);

  asio::co_spawn(st->ioc, detail::acceptLoop(st.get()), [raw = st.get()](std::exception_ptr fault) {
    if (!fault) return;
    detail::logFault(raw, "accept")(fault);
    // Without its accept loop the server cannot go on.
    raw->serveError = vantrel::Error{"http: accept loop failed"};
    raw->ioc.stop();
  });
  for (;;) {
    try {
      st->ioc.run();
      break;
    } catch (const std::exception& e) {
      st->LogError(fmt::format("http: serving thread fault: {}", e.what()));
    } catch (...) {
      st->LogError("http: serving thread fault: unknown exception");
    }
  }
  std::optional<vantrel::Error> failure = std::move(st->serveError);
  finish();
  if (failure) return std::unexpected(*failure);
  return std::unexpected(kErrServerClosed);
}

std::shared_ptr<const ServerStats> Server::Stats() const { return state->stats; }

void Server::SetLimits(const ServerOptions& options) {
  boost::asio::post(state->ioc, [st = state, options] {
    st->options.MaxConnections = options.MaxConnections;
    st->options.ReadHeaderTimeout = options.ReadHeaderTimeout;
    st->options.IdleTimeout = options.IdleTimeout;
    st->options.WriteTimeout = options.WriteTimeout;
  });
}

std::expected<void, vantrel::Error> Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<State> st = state;
  std::unique_lock lock(st->mutex);
  st->closing = true;
  if (!st->serving) return {};
  boost::asio::post(st->ioc, [raw = st.get()] { raw->CloseIdle(); });
  // Serving ends by itself once no connection is left.
  if (st->stopped.wait_until(lock, deadline, [&] { return !st->serving; })) return {};
  st->ioc.stop();
  return std::unexpected(kErrDeadlineExceeded);
}

}  // namespace vantrel::http
