// The handler threads: a task never waits behind another while the limit allows a thread.
#include "http/worker_pool.h"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <memory>
#include <thread>

namespace qv::http {
namespace {

TEST(WorkerPool, TasksArrivingTogetherNeverWaitBehindABlockedOne) {
  // Whether the woken idle thread takes its task before the next one arrives is a race,
  // so the arrival of three tasks at once is tried many times.
  WorkerPool pool(64, StartThread);
  // Shared with the tasks, which may still be inside a wait when a round ends.
  auto both = std::make_shared<std::latch>(2);
  // Two threads to begin with: two tasks that run at the same time.
  ASSERT_TRUE(pool.Submit([both] { both->arrive_and_wait(); }));
  ASSERT_TRUE(pool.Submit([both] { both->arrive_and_wait(); }));
  for (int round = 0; round < 300; ++round) {
    while (pool.IdleThreads() < 2) std::this_thread::yield();
    // Two tasks block until released; the third must run meanwhile.
    auto release = std::make_shared<std::latch>(1);
    auto third_ran = std::make_shared<std::promise<void>>();
    auto ran = third_ran->get_future();
    ASSERT_TRUE(pool.Submit([release] { release->wait(); }));
    ASSERT_TRUE(pool.Submit([release] { release->wait(); }));
    ASSERT_TRUE(pool.Submit([third_ran] { third_ran->set_value(); }));
    const auto status = ran.wait_for(std::chrono::seconds(20));
    release->count_down();
    ASSERT_EQ(status, std::future_status::ready) << "round " << round;
  }
  EXPECT_EQ(pool.Stop(), 0);
}

}  // namespace
}  // namespace qv::http
