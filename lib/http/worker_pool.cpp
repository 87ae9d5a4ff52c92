#include "lib/http/worker_pool.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace vantrel::http {
namespace {

std::atomic<int> failThreadStarts{0};

bool shouldFailStart() {
  int n = failThreadStarts.load();
  while (n > 0) {
    if (failThreadStarts.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}

}  // namespace

void FailThreadStartsForTesting(int n) { failThreadStarts.store(n); }

// Shared with every worker thread, so a detached worker that finishes after
// the pool is gone still has its queue and lock.
struct WorkerPool::Shared : std::enable_shared_from_this<WorkerPool::Shared> {
  struct Worker {
    std::thread thread;
    bool busy = false;
  };

  std::chrono::milliseconds idleTimeout;
  std::size_t maxWorkers = 1;
  mutable std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> tasks;
  std::list<Worker> workers;
  std::size_t idle = 0;  // workers waiting for a task, new ones included
  bool closed = false;

  void run(std::list<Worker>::iterator self) {
    std::unique_lock lock(mutex);
    for (;;) {
      if (closed) return;
      if (!tasks.empty()) {
        std::function<void()> task = std::move(tasks.front());
        tasks.pop_front();
        --idle;
        self->busy = true;
        lock.unlock();
        try {
          task();
        } catch (...) {
          // Tasks catch their own failures; a thread must not end the process.
        }
        // Drop what the task holds before waiting: it may own the last
        // reference to a whole server.
        task = nullptr;
        lock.lock();
        self->busy = false;
        if (closed) return;
        ++idle;
        continue;
      }
      if (!wake.wait_for(lock, idleTimeout, [&] { return closed || !tasks.empty(); })) {
        // Idle too long: retire. Detached, so nobody has to join it.
        --idle;
        self->thread.detach();
        workers.erase(self);
        return;
      }
    }
  }
};

WorkerPool::WorkerPool(std::chrono::milliseconds idleTimeout, std::size_t maxWorkers)
    : shared(std::make_shared<Shared>()) {
  shared->idleTimeout = idleTimeout;
  shared->maxWorkers = std::max<std::size_t>(maxWorkers, 1);
}

WorkerPool::~WorkerPool() { Close(); }

std::expected<void, vantrel::Error> WorkerPool::Submit(std::function<void()> task) {
  std::unique_lock lock(shared->mutex);
  if (shared->closed) return std::unexpected(vantrel::Error{"http: worker pool closed"});
  if (shared->idle > shared->tasks.size() || shared->workers.size() >= shared->maxWorkers) {
    shared->tasks.push_back(std::move(task));
    lock.unlock();
    shared->wake.notify_one();
    return {};
  }
  auto self = shared->workers.emplace(shared->workers.end());
  try {
    if (shouldFailStart()) throw std::system_error(EAGAIN, std::generic_category());
    self->thread = std::thread([pool = shared, self] { pool->run(self); });
  } catch (const std::system_error& e) {
    shared->workers.erase(self);
    if (!shared->workers.empty()) {
      // A worker alive now takes it once free.
      shared->tasks.push_back(std::move(task));
      return {};
    }
    int err = e.code().value();
    return std::unexpected(SystemError("http: cannot start a worker thread", err ? err : EAGAIN));
  }
  // The new worker picks the task up; until then it counts as idle.
  ++shared->idle;
  shared->tasks.push_back(std::move(task));
  return {};
}

void WorkerPool::Close() {
  std::vector<std::thread> idleThreads;
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared->mutex);
    if (shared->closed) return;
    shared->closed = true;
    dropped.swap(shared->tasks);
    for (auto& worker : shared->workers) {
      if (worker.busy) {
        worker.thread.detach();
      } else {
        idleThreads.push_back(std::move(worker.thread));
      }
    }
  }
  shared->wake.notify_all();
  for (std::thread& t : idleThreads) t.join();
  // Destroyed here, outside the lock: a task may hold the last reference to
  // its server.
  dropped.clear();
}

std::size_t WorkerPool::Size() const {
  std::lock_guard lock(shared->mutex);
  return shared->workers.size();
}

}  // namespace vantrel::http
