/*
 * Exercises a worker pool through its public calls, with tasks that signal promises: a stuck task
 * holds up neither another task nor the pool's destruction, a thread that cannot start costs one
 * submission, and a pool whose idle worker has left takes work again.
 */
#include "lib/http/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vantrel::http {
namespace {

using namespace std::chrono_literals;

TEST(WorkerPoolTest, BlockedTaskDelaysNoOtherAndCloseDoesNotWaitForIt) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Lives outside the pool's scope, as the blocked task sets it after the pool is gone.
  std::promise<void> blockedEnded;
  {
    WorkerPool pool;
    ASSERT_TRUE(pool.Submit([released, &blockedEnded] {
      released.wait();
      blockedEnded.set_value();
    }));
    std::promise<void> quick;
    ASSERT_TRUE(pool.Submit([&quick] { quick.set_value(); }));
    ASSERT_EQ(quick.get_future().wait_for(30s), std::future_status::ready);
    // Leaves the busy worker running on its own.
  }
  release.set_value();
  EXPECT_EQ(blockedEnded.get_future().wait_for(30s), std::future_status::ready);
}

TEST(WorkerPoolTest, RefusedThreadFailsOnlyThatTask) {
  WorkerPool pool;
  // The first Submit uses up the one injected failure, so the second gets its thread.
  FailThreadStartsForTesting(1);
  bool ran = false;
  auto refused = pool.Submit([&ran] { ran = true; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message, "http: cannot start a worker thread: resource temporarily unavailable");
  std::promise<void> done;
  ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
  EXPECT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(ran);
}

TEST(WorkerPoolTest, IdleWorkerRetires) {
  WorkerPool pool(10ms);
  std::promise<void> done;
  ASSERT_TRUE(pool.Submit([&done] { done.set_value(); }));
  done.get_future().wait();
  // Polls for up to 30 s (3000 x 10 ms), as the worker leaves some time after its task ends.
  for (int i = 0; i < 3000 && pool.Size() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(pool.Size(), 0u);
  std::promise<void> again;
  ASSERT_TRUE(pool.Submit([&again] { again.set_value(); }));
  EXPECT_EQ(again.get_future().wait_for(30s), std::future_status::ready);
}

}  // namespace
}  // namespace vantrel::http
