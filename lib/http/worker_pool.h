#pragma once

// Worker threads for request handlers: grows on demand up to a bound, keeps
// idle workers for reuse (an idle one retires after a while); at the bound,
// tasks wait in order of arrival for the next free worker. Thread-safe.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "lib/base/error.h"

namespace vantrel::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60),
                      std::size_t maxWorkers = 8);
  // Same as Close().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker, on a new one when none is idle, or queues it
  // when the pool is at its bound. Fails only when the pool is closed, or when
  // no worker is alive and none can be started; the task is then dropped
  // without running.
  [[nodiscard]] std::expected<void, vantrel::Error> Submit(std::function<void()> task);

  // Joins the idle workers and detaches the busy ones, which end on their own
  // once their task returns. Never blocks on a running task.
  void Close();

  // Workers alive now, busy or idle.
  std::size_t Size() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared;
};

// Makes the next n thread starts of every pool fail, as when the system
// refuses a thread. For tests.
void FailThreadStartsForTesting(int n);

}  // namespace vantrel::http
