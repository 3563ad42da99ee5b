// The health checker's round: every target checked once, never more than the allowed
// number at a time, results replaced by the round that follows, and a stop that cancels.
#include "insight/health_monitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>

#include "support/eventually.h"

namespace qv::insight {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

std::vector<HealthTarget> Targets(int n) {
  std::vector<HealthTarget> targets;
  for (int i = 1; i <= n; ++i) targets.push_back({i, "tcp://127.0.0.1:" + std::to_string(i)});
  return targets;
}

TEST(HealthMonitorTest, ChecksEveryTargetWithBoundedParallelism) {
  std::atomic<int> running{0}, peak{0}, calls{0};
  // With an hour between rounds, one round alone can fall inside the test. That is what lets 40
  // calls for 40 targets mean one check each.
  HealthMonitor monitor([] { return Result<std::vector<HealthTarget>>(Targets(40)); },
                        {std::chrono::hours(1), 8},
                        [&](std::string_view service, const std::atomic<bool>*) {
                          int now = ++running;
                          // Raises peak to now without a lock. A failed exchange reloads p with
                          // the current peak, so the loop ends either when now is stored or when
                          // another thread has already recorded as much: with now at 5 and peak
                          // moved to 6 meanwhile, nothing is written.
                          for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
                          }
                          // Holds each check open long enough for others to overlap it; without
                          // the pause the checks could finish one after another and peak might
                          // stay at 1.
                          std::this_thread::sleep_for(10ms);
                          --running;
                          ++calls;
                          return ServiceResult{ServiceState::kUp, 1, std::string(service)};
                        });
  monitor.Start();
  ASSERT_TRUE(Eventually([&] { return monitor.Snapshot().results.size() == 40; }));
  EXPECT_EQ(calls, 40);
  EXPECT_LE(peak, 8);
  EXPECT_GE(peak, 2);
  const auto snapshot = monitor.Snapshot();
  EXPECT_EQ(snapshot.results.at(7).service, "tcp://127.0.0.1:7");
  EXPECT_EQ(snapshot.results.at(7).result.detail, "tcp://127.0.0.1:7");
  EXPECT_FALSE(snapshot.results.at(7).checked_at.empty());
}

TEST(HealthMonitorTest, EveryRoundIsToldWithItsChecks) {
  std::mutex mu;
  std::vector<std::vector<RoundResult>> rounds;
  HealthMonitor monitor([] { return Result<std::vector<HealthTarget>>(Targets(3)); },
                        {std::chrono::hours(1), 2},
                        [](std::string_view service, const std::atomic<bool>*) {
                          // Works on the character code of the last digit: '1' is 49 and '3' is
                          // 51, both odd, while '2' is 50. Targets 1 and 3 are therefore up at 5
                          // ms and target 2 is down at 3000 ms.
                          const bool odd = service.back() % 2 == 1;
                          return ServiceResult{odd ? ServiceState::kUp : ServiceState::kDown,
                                               odd ? 5 : 3000, ""};
                        });
  monitor.OnRound([&](const std::vector<RoundResult>& round) {
    std::lock_guard lock(mu);
    rounds.push_back(round);
  });
  const SysSeconds before = NowSeconds();
  monitor.Start();
  for (size_t told : {1u, 2u}) {
    // The nudge waits until the first round has been told, so the second entry can't be mistaken
    // for the first; the hourly timer would come far too late.
    if (told == 2) monitor.Nudge();
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(mu);
      return rounds.size() >= told;
    }));
  }
  // Declared after the monitor, so it is released before the monitor is destroyed, and a callback
  // waiting for the mutex can't block that destruction.
  std::lock_guard lock(mu);
  // Each round is copied because the sort below reorders it. Checks run in parallel, so the test
  // assumes no order of completion.
  for (auto round : rounds) {
    ASSERT_EQ(round.size(), 3u);
    std::ranges::sort(round, {}, &RoundResult::mapping_id);
    EXPECT_EQ(round[0].result.state, ServiceState::kUp);
    EXPECT_EQ(round[1].result.state, ServiceState::kDown);
    EXPECT_EQ(round[1].result.latency_ms, 3000);
    EXPECT_GE(round[2].checked_at, before);
  }
}

TEST(HealthMonitorTest, NudgeRunsARoundThatDropsGoneTargets) {
  std::atomic<int> listed{3};
  HealthMonitor monitor([&] { return Result<std::vector<HealthTarget>>(Targets(listed)); },
                        {std::chrono::hours(1), 8},
                        [](std::string_view, const std::atomic<bool>*) {
                          return ServiceResult{ServiceState::kDown, 1, "x"};
                        });
  monitor.Start();
  ASSERT_TRUE(Eventually([&] { return monitor.Snapshot().results.size() == 3; }));
  // The lister reads this atomic on its next call, so the nudged round sees one target, and the
  // results of ids 2 and 3 must vanish rather than linger.
  listed = 1;
  monitor.Nudge();
  ASSERT_TRUE(Eventually([&] { return monitor.Snapshot().results.size() == 1; }));
  EXPECT_TRUE(monitor.Snapshot().results.contains(1));
}

TEST(HealthMonitorTest, StopCancelsChecksInFlight) {
  std::atomic<int> started{0};
  HealthMonitor monitor([] { return Result<std::vector<HealthTarget>>(Targets(3)); },
                        {std::chrono::hours(1), 8},
                        [&](std::string_view, const std::atomic<bool>* cancel) {
                          ++started;
                          while (!cancel->load()) std::this_thread::sleep_for(1ms);
                          return ServiceResult{ServiceState::kDown, 0, "已取消"};
                        });
  monitor.Start();
  // The limit of 8 leaves room for all three at once, and no check returns before the cancel, so a
  // count of 3 means all three are in flight.
  ASSERT_TRUE(Eventually([&] { return started == 3; }));
  monitor.Stop();  // returns only once every check saw the cancel
  // The cancelled checks do return a kDown result, yet none of it may appear in the snapshot as if
  // the service had been found down.
  EXPECT_TRUE(monitor.Snapshot().results.empty());
  monitor.Stop();
}

}  // namespace
}  // namespace qv::insight
