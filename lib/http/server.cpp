// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include "lib/http/server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/base/never_destroyed.h"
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
// How often the send queues of answers being written are looked at: a
// client that drains its queue is still reading, whether or not a write
// of ours has completed since (the kernel queues up to 4 MiB).
constexpr auto kProgressSample = 250ms;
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

ServerState::ServerState(ServerSetup setup)
    : address(std::move(setup.Address)),
      handler(std::move(setup.Handler)),
      options(setup.Options),
      errorLog(std::move(setup.ErrorLog)),
      security(std::move(setup.Security)),
      gates(std::move(setup.Gates)),
      given(std::move(setup.Listener)),
      pool(std::chrono::seconds(60), setup.Options.MaxWorkers) {}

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
  if (!conn.counted) return;  // closed to make room meanwhile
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
  LeaveRoomQueue(conn);
  DoneWriting(conn);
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

namespace {

// Bytes in the socket's send queue, not yet taken by the client; -1 when
// the socket cannot tell.
int sendQueue(int fd) {
  int queued = 0;
  return fd >= 0 && ::ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

}  // namespace

bool ServerState::CloseLongestBlocked() {
  ConnSlot* oldest = longestBlocked();

  if (!oldest || std::chrono::steady_clock::now() - oldest->lastProgress < kBlockedWrite) return false;
  closeBlocked(*oldest);
  // Uncounted now; its coroutine ends once its write sees the socket closed.
  Leave(*oldest);
  return true;
}


void ServerState::WriteProgress(ConnSlot& conn) {
  conn.lastProgress = std::chrono::steady_clock::now();
  conn.lastQueued = sendQueue(conn.socketFd);
}

void ServerState::sampleProgress() {
  const auto now = std::chrono::steady_clock::now();
  for (ConnSlot* c : writers) {
    // The client took bytes since the last look: it is still reading.
    if (int queued = sendQueue(c->socketFd); queued != c->lastQueued) {
      c->lastQueued = queued;
      c->lastProgress = now;
    }
  }
  armProgressSample();
}

void ServerState::armProgressSample() {
  if (progressTimerSet || writers.empty() || closing) return;
  progressTimerSet = true;
  progressTimer.expires_after(kProgressSample);
  progressTimer.async_wait([this](const beast::error_code& ec) {
    progressTimerSet = false;
    if (!ec) sampleProgress();
  });
}

ConnSlot* ServerState::longestBlocked() const {
  ConnSlot* oldest = nullptr;
  for (ConnSlot* c : writers) {
    if (c->blockedClosed) continue;
    if (!oldest || c->lastProgress < oldest->lastProgress) oldest = c;
  }
  return oldest;
}

void ServerState::closeBlocked(ConnSlot& conn) {
  conn.blockedClosed = true;
  conn.Ending(CloseReason::WriteBlocked);
  conn.Close();
}

bool ServerState::hasRoom() const {
  if (running >= options.MaxWorkers) return false;
  if (buffered == 0 && running == 0) return true;  // alone, any answer goes
  const std::size_t typical = *std::max_element(recentAnswers.begin(), recentAnswers.end());
  return buffered + (running + 1) * typical < options.MaxBufferedBytes;
}

std::string PeerKey(std::string_view address) {
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(std::string(address), ec);
  if (ec) return std::string(address);
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if (ip.is_v4()) return ip.to_string();
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

bool ServerState::TakeRoom(ConnSlot& conn) {
  if (roomPeers.empty() && hasRoom()) {
    ++running;
    return true;
  }
  std::string key = PeerKey(conn.PeerAddress);
  auto found = roomPeerIndex.find(key);
  if (found == roomPeerIndex.end()) {
    auto peer = roomPeers.insert(roomPeers.end(), RoomPeer{key, {}});
    found = roomPeerIndex.emplace(std::move(key), peer).first;
  }
  conn.roomPeer = found->second;
  conn.roomPos = conn.roomPeer->Waiting.insert(conn.roomPeer->Waiting.end(), &conn);
  conn.queued = true;
  makeRoom();
  return false;
}

void ServerState::LeaveRoomQueue(ConnSlot& conn) {
  if (!conn.queued) return;
  conn.queued = false;
  auto peer = conn.roomPeer;
  peer->Waiting.erase(conn.roomPos);
  if (!peer->Waiting.empty()) return;
  roomPeerIndex.erase(peer->Key);
  roomPeers.erase(peer);
}

void ServerState::HandlerDone() {
  --running;
  GrantRoom();
}

void ServerState::StartWriting(ConnSlot& conn, std::size_t bytes) {
  recentAnswers[nextAnswer++ % recentAnswers.size()] = bytes;
  conn.held = bytes;
  buffered += bytes;
  stats->Buffered.store(static_cast<std::int64_t>(buffered), std::memory_order_relaxed);
  WriteProgress(conn);
  conn.writePos = writers.insert(writers.end(), &conn);
  conn.writing = true;
  armProgressSample();
  makeRoom();
}

void ServerState::DoneWriting(ConnSlot& conn) {
  if (!conn.writing) return;
  writers.erase(conn.writePos);
  conn.writing = false;
  buffered -= conn.held;
  conn.held = 0;
  stats->Buffered.store(static_cast<std::int64_t>(buffered), std::memory_order_relaxed);
  GrantRoom();
}

void ServerState::GrantRoom() {
  while (!roomPeers.empty() && hasRoom()) {
    // The first peer's first request; that peer's next one waits for its
    // turn again, at the back.
    ConnSlot* next = roomPeers.front().Waiting.front();
    if (roomPeers.front().Waiting.size() > 1) roomPeers.splice(roomPeers.end(), roomPeers, roomPeers.begin());
    LeaveRoomQueue(*next);
    ++running;
    next->Granted();
  }
  makeRoom();
}

// Only the bound on bytes closes an answer; waiting for a worker does not.
void ServerState::makeRoom() {
  if (roomPeers.empty() || running >= options.MaxWorkers || hasRoom() || closing) return;
  // One closed at a time: its bytes go when its write ends, and that asks again.
  for (ConnSlot* c : writers) {
    if (c->blockedClosed) return;
  }
  ConnSlot* oldest = longestBlocked();
  if (!oldest) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - oldest->lastProgress >= kBlockedWrite) return closeBlocked(*oldest);
  if (roomTimerSet) return;
  roomTimerSet = true;
  roomTimer.expires_at(oldest->lastProgress + kBlockedWrite);
  roomTimer.async_wait([this](const beast::error_code& ec) {
    roomTimerSet = false;
    if (!ec) makeRoom();
  });
}

void ServerState::CloseIdle() {
  beast::error_code ec;
  acceptor.close(ec);
  acceptRetry.cancel();
  trimTimer.cancel();
  roomTimer.cancel();
  progressTimer.cancel();
  while (!waiting.empty()) {
    ConnSlot* conn = waiting.front();
    Busy(*conn);
    conn->Uncounted();
    conn->Close();
  }
}

bool ServerState::RunHandler(const Request& request, Response& response, std::string_view peer) {
  bool closeAfter = false;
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
  return closeAfter;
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
// waited longest makes room, else the one whose answer has been blocked
// longest; when neither can, the new one is closed at once.
void admit(ServerState* st, UniqueFd fd) {
  if (st->open >= st->options.MaxConnections && !st->CloseLongestWaiting() && !st->CloseLongestBlocked()) return;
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
  if (st->CloseLongestWaiting() || st->CloseLongestBlocked()) return true;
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

std::error_code make_error_code(ServeErrc kind) {
  static constexpr std::string_view kTexts[] = {"http: Server closed", "context deadline exceeded"};
  static NeverDestroyed<KindCategory> category("vantrel.http", kTexts);
  return {static_cast<int>(kind), *category};
}

Server::Server(ServerSetup setup) : state(std::make_shared<State>(std::move(setup))) {}

Server::Server(std::string address, Handler handler, ServerOptions options)
    : Server(ServerSetup{.Address = std::move(address), .Handler = std::move(handler), .Options = options}) {}

Server::~Server() {
  {
    std::lock_guard lock(state->mutex);
    state->closing = true;
    // Only reached while serving when the owner skipped Shutdown.
    if (state->serving) state->ioc.stop();
  }
  state->pool.Close();
}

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
    st->options.MaxBufferedBytes = options.MaxBufferedBytes;
    // A higher bound may let waiting requests go on now.
    st->GrantRoom();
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
