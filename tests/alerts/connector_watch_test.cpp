// The connector watch tells changes only, never the state it starts from.
#include "alerts/connector_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "support/eventually.h"

namespace qv::alerts {
namespace {

TEST(ConnectorWatch, TellsEachChangeButNotTheStart) {
  std::atomic<bool> running{true};
  std::mutex mu;
  std::vector<bool> told;
  ConnectorWatch watch([&] { return running.load(); },
                       [&](bool now) {
                         std::lock_guard lock(mu);
                         told.push_back(now);
                       },
                       std::chrono::milliseconds(5));
  watch.Start();
  auto count = [&] {
    std::lock_guard lock(mu);
    return told.size();
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(count(), 0u);
  running = false;
  EXPECT_TRUE(testing::Eventually([&] { return count() == 1; }));
  running = true;
  EXPECT_TRUE(testing::Eventually([&] { return count() == 2; }));
  watch.Stop();
  std::lock_guard lock(mu);
  EXPECT_EQ(told, (std::vector<bool>{false, true}));
}

}  // namespace
}  // namespace qv::alerts
