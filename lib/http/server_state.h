#pragma once

// The server's shared state, and what it knows of each connection. Internal
// to lib/http: the Server, its accept loop and the connection's life share it.

// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/base/error.h"
#include "lib/base/unique_fd.h"
#include "lib/http/handler.h"
#include "lib/http/server.h"
#include "lib/http/worker_pool.h"

namespace vantrel::http::detail {

struct ServerState;

// One connection as the server counts it, whatever its stream. Serving
// thread only. Counted against the budget from accept until it is closed to
// make room or destroyed.
class ConnSlot {
 public:
  explicit ConnSlot(ServerState& owner) : owner(&owner) {}
  virtual ~ConnSlot();
  ConnSlot(const ConnSlot&) = delete;
  ConnSlot& operator=(const ConnSlot&) = delete;

  // Closes the socket: the connection's pending reads and writes end with an
  // error, and so does its life.
  virtual void Close() = 0;

  std::string Peer;         // "address:port", for error lines
  std::string PeerAddress;  // the address alone, for the gates

  // Records why the connection ends; the first reason given stands.
  void Ending(CloseReason why) {
    if (!reason) reason = why;
  }
  // Closed by a shutdown: not counted as closed for any reason.
  void Uncounted() { closedByShutdown = true; }

 private:
  friend struct ServerState;
  ServerState* owner;
  std::list<ConnSlot*>::iterator waitPos;
  bool waiting = false;  // in ServerState::waiting: no request in progress
  bool counted = false;  // counts against MaxConnections
  std::optional<CloseReason> reason;
  bool closedByShutdown = false;
};

struct ServerState : std::enable_shared_from_this<ServerState> {
  ServerState(std::string address, Handler handler, ServerOptions options);

  std::string address;
  Handler handler;
  ServerOptions options;
  std::function<void(std::string_view)> errorLog;
  Security security;
  std::vector<Gate> gates;  // in order; fixed once serving
  std::optional<Listener> given;  // served instead of opening address
  WorkerPool pool;
  std::shared_ptr<ServerStats> stats = std::make_shared<ServerStats>();

  std::mutex mutex;
  std::condition_variable stopped;  // serving ended
  bool serving = false;
  std::atomic<bool> closing{false};

  // Serving thread only.
  std::optional<vantrel::Error> serveError;
  std::string display;
  boost::asio::ip::tcp protocol = boost::asio::ip::tcp::v4();
  std::size_t open = 0;            // connections counted against the budget
  std::list<ConnSlot*> waiting;    // no request in progress, longest wait first
  UniqueFd spare;                  // given up to take a connection when out of descriptors
  std::chrono::steady_clock::time_point lastDescriptorLine;
  std::size_t peakSinceTrim = 0;  // most connections open since memory was last trimmed
  bool trimPending = false;

  // Last, so they go first: the io_context takes unfinished coroutine frames
  // with it, and those still touch the members above.
  boost::asio::io_context ioc{1};
  boost::asio::ip::tcp::acceptor acceptor{ioc};
  boost::asio::steady_timer acceptRetry{ioc};
  boost::asio::steady_timer trimTimer{ioc};

  void LogError(std::string_view message);

  // A new connection: counted, and waiting from now on.
  void Enter(ConnSlot& conn);
  // Its wait for a request begins now: it may be closed to make room.
  void Waiting(ConnSlot& conn);
  // A request is in progress: it is not closed to make room.
  void Busy(ConnSlot& conn);
  // Gone: no longer counted.
  void Leave(ConnSlot& conn);
  // Closes the connection that has waited longest, if any, to make room.
  bool CloseLongestWaiting();
  // Stops accepting and ends every connection that has no request in progress.
  void CloseIdle();

  void Reject(RejectReason why) { stats->Rejected[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }

  // Runs the handler on the calling worker; a handler that throws or sets an
  // impossible status answers 500 and closes the connection.
  void RunHandler(Request& request, Response& response, bool& closeAfter, std::string_view peer);
};

}  // namespace vantrel::http::detail
