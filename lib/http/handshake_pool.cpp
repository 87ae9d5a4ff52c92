/*
 * Runs handshake steps on one shared io_context, whose threads Take adds one per call until the
 * bound is reached.
 */
#include "lib/http/handshake_pool.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/never_destroyed.h"

namespace vantrel::http::detail {

HandshakePool& HandshakePool::Get() {
  // hardware_concurrency() may return 0; a bound of 0 would let Take hand out an executor that no
  // thread runs.
  static NeverDestroyed<HandshakePool> pool(std::max<std::size_t>(1, std::thread::hardware_concurrency()));
  return *pool;
}

// The work guard keeps run() from returning while no handshake is pending, so idle threads stay.
HandshakePool::HandshakePool(std::size_t maxThreads)
    : maxThreads(maxThreads), ioc(static_cast<int>(maxThreads)), keep(ioc.get_executor()) {}

std::expected<HandshakePool::Executor, vantrel::Error> HandshakePool::Take() {
  std::lock_guard lock(mutex);
  if (threads.size() < maxThreads) {
    try {
      threads.emplace_back([this] {
        for (;;) {
          try {
            // After an exception run() may be called again without a restart.
            ioc.run();
            return;
          } catch (const std::exception& e) {
            // A handshake's step threw: that connection ends, the thread goes on.
            std::fprintf(stderr, "http: handshake thread fault: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "http: handshake thread fault: unknown exception\n");
          }
        }
      });
    } catch (const std::system_error& e) {
      // With a thread already running, a failed start only means less parallelism.
      if (threads.empty()) {
        return std::unexpected(vantrel::Error{fmt::format("cannot start a handshake thread: {}", e.what())});
      }
    }
  }
  return ioc.get_executor();
}

}  // namespace vantrel::http::detail
