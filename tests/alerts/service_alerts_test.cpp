// When the checks of a service raise an alert, and when one is held back.
#include "alerts/service_alerts.h"

#include <gtest/gtest.h>

namespace qv::alerts {
namespace {

using insight::ServiceState;
using std::chrono::minutes;

class ServiceAlertsTest : public ::testing::Test {
 protected:
  // One round in which mapping 1 is in `state`, `at` minutes after the start; what it
  // raised as "down"/"up" words.
  std::vector<std::string> Round(ServiceState state, int at) {
    const SysSeconds now = start_ + minutes(at);
    insight::RoundResult r;
    r.mapping_id = 1;
    r.result.state = state;
    r.result.detail = "refused";
    r.checked_at = now;
    std::vector<std::string> out;
    for (const auto& c : alerts_.Take({r}, now)) out.push_back(c.down ? "down" : "up");
    return out;
  }

  using V = std::vector<std::string>;
  const SysSeconds start_{std::chrono::seconds{1767225600}};
  ServiceAlerts alerts_;
};

constexpr auto kUp = ServiceState::kUp;
constexpr auto kDown = ServiceState::kDown;
constexpr auto kUnknown = ServiceState::kUnknown;

TEST_F(ServiceAlertsTest, DownAfterTwoFailuresInARowAndUpWhenItAnswers) {
  EXPECT_EQ(Round(kUp, 0), V{});
  EXPECT_EQ(Round(kDown, 1), V{});
  EXPECT_EQ(Round(kUp, 2), V{});  // one failure is not a down
  EXPECT_EQ(Round(kDown, 3), V{});
  EXPECT_EQ(Round(kUnknown, 4), V{});  // neither breaks nor makes the run
  EXPECT_EQ(Round(kDown, 5), V{"down"});
  EXPECT_EQ(Round(kDown, 6), V{});  // told once
  EXPECT_EQ(Round(kUp, 7), V{"up"});
  EXPECT_EQ(Round(kUp, 8), V{});
}

TEST_F(ServiceAlertsTest, ASecondDownWithinTenMinutesIsHeldBackAndSentLaterIfStillDown) {
  Round(kDown, 0);
  EXPECT_EQ(Round(kDown, 1), V{"down"});
  EXPECT_EQ(Round(kUp, 2), V{"up"});  // a recovery is never held back
  Round(kDown, 3);
  EXPECT_EQ(Round(kDown, 4), V{});  // held back: the last down went out at 1
  EXPECT_EQ(Round(kUp, 5), V{});    // its recovery is not told either
  Round(kDown, 6);
  EXPECT_EQ(Round(kDown, 7), V{});
  EXPECT_EQ(Round(kDown, 10), V{});
  EXPECT_EQ(Round(kDown, 11), V{"down"});  // still down once the ten minutes are over
  EXPECT_EQ(Round(kUp, 12), V{"up"});
}

TEST_F(ServiceAlertsTest, AServiceMissingFromARoundIsForgotten) {
  Round(kDown, 0);
  EXPECT_EQ(Round(kDown, 1), V{"down"});
  EXPECT_TRUE(alerts_.Take({}, start_ + minutes(2)).empty());
  EXPECT_EQ(Round(kUp, 3), V{});  // nothing to recover from any more
}

}  // namespace
}  // namespace qv::alerts
