#pragma once

// Threads for the crypto of TLS handshakes, so the serving thread never waits
// for it. A handshake runs asynchronously on them: its socket stays with the
// serving thread's event loop, which only wakes the handshake's next step
// here, so one waiting for its client holds no thread. At most one thread
// per core, started as handshakes come; shared by every server of the
// process and kept for its life, so nothing a handshake still holds can
// outlive the threads that run it.

// GCC 12 needs <utility> ahead of Asio's coroutine support.
#include <utility>

#include <cstddef>
#include <expected>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/base/error.h"

namespace vantrel::http::detail {

class HandshakePool {
 public:
  using Executor = boost::asio::io_context::executor_type;

  // The process's pool.
  static HandshakePool& Get();

  // Where one more handshake runs. Starts a thread first while fewer than
  // the bound run; fails only when none runs and none can start.
  [[nodiscard]] std::expected<Executor, vantrel::Error> Take();

  // std::thread::hardware_concurrency(), at least 1.
  std::size_t MaxThreads() const { return maxThreads; }

  explicit HandshakePool(std::size_t maxThreads);
  HandshakePool(const HandshakePool&) = delete;
  HandshakePool& operator=(const HandshakePool&) = delete;

 private:
  std::size_t maxThreads;
  boost::asio::io_context ioc;
  boost::asio::executor_work_guard<Executor> keep;
  std::mutex mutex;
  std::vector<std::thread> threads;
};

}  // namespace vantrel::http::detail
