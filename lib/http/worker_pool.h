#pragma once

// Worker threads for request handlers: grows on demand, keeps idle workers for
// reuse (an idle one retires after a while), never queues a task behind a busy
// worker. Thread-safe.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>

#include "lib/base/error.h"

namespace vantrel::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTimeout = std::chrono::seconds(60));
  // Same as Close().
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs task on an idle worker, or on a new one when none is idle. Fails only
  // when no thread can be started or the pool is closed; the task is then
  // dropped without running.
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
