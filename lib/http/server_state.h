#pragma once

// The server's shared state, and what it knows of each connection. Internal
// to lib/http: the Server, its accept loop and the connection's life share it.

// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <unordered_map>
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
  // Its turn for a handler came (ServerState::AwaitRoom): wakes its coroutine.
  virtual void Granted() = 0;

  std::string Peer;         // "address:port", for error lines
  std::string PeerAddress;  // the address alone, for the gates

  // Records why the connection ends; the first reason given stands.
  void Ending(CloseReason why) {
    if (!reason) reason = why;
  }
  // Closed by a shutdown: not counted as closed for any reason.
  void Uncounted() { closedByShutdown = true; }
  // Its socket, whose send queue tells whether the client still reads.
  void SetSocket(int fd) { socketFd = fd; }

 private:
  friend struct ServerState;
  ServerState* owner;
  std::list<ConnSlot*>::iterator waitPos;
  bool waiting = false;  // in ServerState::waiting: no request in progress
  bool counted = false;  // counts against MaxConnections
  std::optional<CloseReason> reason;
  bool closedByShutdown = false;
  // In ServerState::roomPeers: its request waits for a handler.
  std::list<struct RoomPeer>::iterator roomPeer;
  std::list<ConnSlot*>::iterator roomPos;
  bool queued = false;
  // In ServerState::writers: its answer is being written, held bytes long.
  std::list<ConnSlot*>::iterator writePos;
  bool writing = false;
  std::size_t held = 0;
  std::chrono::steady_clock::time_point lastProgress;  // of its write
  int socketFd = -1;
  int lastQueued = -1;  // bytes in the socket's send queue when last looked at
  bool blockedClosed = false;  // closed to make room; its bytes go when its write ends
};

// The requests of one peer waiting for a handler, in order of arrival.
struct RoomPeer {
  std::string Key;  // PeerKey of their address
  std::list<ConnSlot*> Waiting;
};

// Who a peer is, for taking turns: an IPv4 address (an IPv4-mapped IPv6
// one too), or the /64 of an IPv6 address, which one host usually holds whole.
std::string PeerKey(std::string_view address);

struct ServerState : std::enable_shared_from_this<ServerState> {
  explicit ServerState(ServerSetup setup);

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
  std::size_t buffered = 0;        // bytes of the answers being written
  std::size_t running = 0;         // requests with a handler, their answers not back yet
  // The sizes of the last answers: what a running handler is taken to be
  // making, so that handlers of large answers do not all run at once.
  std::array<std::size_t, 16> recentAnswers{};
  std::size_t nextAnswer = 0;
  std::list<ConnSlot*> writers;    // answers being written, in the order they began
  // Requests waiting for a handler, by peer; peers take turns, so a client
  // that floods the queue waits behind itself, never in front of another.
  std::list<RoomPeer> roomPeers;
  std::unordered_map<std::string, std::list<RoomPeer>::iterator> roomPeerIndex;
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
  boost::asio::steady_timer roomTimer{ioc};  // when the oldest blocked answer may be closed
  bool roomTimerSet = false;
  boost::asio::steady_timer progressTimer{ioc};  // samples the writers' send queues
  bool progressTimerSet = false;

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
  // Closes the connection whose answer has made no progress for longest, if
  // for kBlockedWrite at least, to make room for a connection.
  bool CloseLongestBlocked();

  // The bound on answers. A request whose header and body are read asks for
  // room before its handler runs: at once when fewer than MaxWorkers
  // handlers run and the buffered bytes are below MaxBufferedBytes (and no
  // one queues), else when its turn comes, peers taking turns; Granted()
  // tells it.
  bool TakeRoom(ConnSlot& conn);
  void LeaveRoomQueue(ConnSlot& conn);
  // Its handler returned: room for the next request.
  void HandlerDone();
  // Grants room to the queue's head while there is room; with the bound
  // reached and requests waiting, closes the longest-blocked answer once it
  // has made no progress for kBlockedWrite.
  void GrantRoom();
  // Its answer of bytes starts being written; progress as it goes; done
  // when written or failed. The bytes count against MaxBufferedBytes until then.
  void StartWriting(ConnSlot& conn, std::size_t bytes);
  void WriteProgress(ConnSlot& conn);
  void DoneWriting(ConnSlot& conn);
  // Stops accepting and ends every connection that has no request in progress.
  void CloseIdle();

  void Reject(RejectReason why) { stats->Rejected[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }

  // Runs the handler on the calling worker; a handler that throws or sets an
  // impossible status answers 500 and closes the connection: true then.
  [[nodiscard]] bool RunHandler(const Request& request, Response& response, std::string_view peer);

 private:
  void makeRoom();
  bool hasRoom() const;
  // The writer that has made no progress for longest: a write completed, or
  // its send queue seen shrinking (sampleProgress, while answers are being
  // written), since a slow reader drains the kernel's queue long before a
  // write of ours completes.
  ConnSlot* longestBlocked() const;
  void sampleProgress();
  void armProgressSample();
  void closeBlocked(ConnSlot& conn);
};

}  // namespace vantrel::http::detail
