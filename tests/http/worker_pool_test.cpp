// The handler threads: a task never waits behind another while the limit allows a thread.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

namespace qv::http {
namespace {

TEST(WorkerPool, TasksArrivingTogetherNeverWaitBehindABlockedOne) {
  WorkerPool pool(8, StartThread);
  std::promise<void> warmed;
  ASSERT_TRUE(pool.Submit([&] { warmed.set_value(); }));
  warmed.get_future().wait();
  while (pool.IdleThreads() != 1) std::this_thread::yield();

  // Two tasks at once while one thread is idle: the first blocks until released.
  std::latch release(1);
  std::promise<void> second_ran;
  ASSERT_TRUE(pool.Submit([&] { release.wait(); }));
  ASSERT_TRUE(pool.Submit([&] { second_ran.set_value(); }));
  EXPECT_EQ(second_ran.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  release.count_down();
  EXPECT_EQ(pool.Stop(), 0);
}

}  // namespace
}  // namespace qv::http
