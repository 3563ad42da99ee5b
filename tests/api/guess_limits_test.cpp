// The guessing limits on a clock the test moves: the account's growing waits, the
// tunnel's visitors told apart from the operator at the machine, and where a request
// comes from.
#include "api/guess_limits.h"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

using namespace std::chrono;

class GuessLimitsTest : public ::testing::Test {
 protected:
  // Begins and fails one check; false when the check was refused before it ran.
  bool FailOnce(const RequestSource& source, const std::string& user = "admin") {
    auto attempt = limits_.begin(source, user, "login");
    if (!attempt) return false;
    attempt->failed("wrong password");
    return true;
  }

  SysSeconds now_ = sys_days{2026y / 3 / 1};
  GuessLimits limits_{[this] { return now_; }};
  const RequestSource local_{"127.0.0.1", false};
};

TEST(AccountSlowdown, WaitsDoubleUpToAMinute) {
  const std::pair<int, int> waits[] = {{0, 0}, {4, 0},   {5, 1},   {6, 2},
                                       {8, 8}, {10, 32}, {11, 60}, {40, 60}};
  for (auto [failures, wait] : waits) {
    EXPECT_EQ(AccountSlowdown::WaitAfter(failures), seconds(wait)) << failures;
  }
}

TEST_F(GuessLimitsTest, RotatingAddressesAreSlowedPerAccount) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(FailOnce({"203.0.113." + std::to_string(i), true}));
  // A new address changes nothing: the account must now wait a second, then two...
  EXPECT_FALSE(FailOnce({"203.0.113.50", true}));
  now_ += seconds(1);
  EXPECT_TRUE(FailOnce({"203.0.113.51", true}));
  now_ += seconds(1);
  EXPECT_FALSE(FailOnce({"203.0.113.52", true}));
  now_ += seconds(1);
  EXPECT_TRUE(FailOnce({"203.0.113.53", true}));
  // Never a lock: after the longest wait one more try is always allowed.
  for (int i = 0; i < 20; ++i) {
    now_ += seconds(60);
    EXPECT_TRUE(FailOnce({"198.51.100." + std::to_string(i), true})) << i;
  }
  // The operator at the machine is not slowed by any of it, and other accounts neither.
  EXPECT_TRUE(FailOnce(local_));
  EXPECT_TRUE(FailOnce({"203.0.113.60", true}, "someone-else"));
  // Fifteen quiet minutes forget the failures.
  now_ += minutes(15);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(FailOnce({"203.0.113.70", true})) << i;
}

TEST_F(GuessLimitsTest, OnlyOneCheckAtATimeOnceSlowed) {
  std::vector<GuessLimits::Attempt> held;
  for (int i = 0; i < 5; ++i) {
    auto attempt = limits_.begin({"10.0.0." + std::to_string(i), false}, "admin", "login");
    ASSERT_TRUE(attempt.has_value()) << i;
    held.push_back(std::move(*attempt));
  }
  // Five checks in flight already fill the free failures.
  EXPECT_FALSE(limits_.begin({"10.0.0.9", false}, "admin", "login").has_value());
  for (auto& attempt : held) attempt.failed("wrong password");
  now_ += seconds(1);
  auto first = limits_.begin({"10.0.0.10", false}, "admin", "login");
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(limits_.begin({"10.0.0.11", false}, "admin", "login").has_value());
}

TEST_F(GuessLimitsTest, SuccessForgetsTheAccountAndAnUnendedCheckGivesBack) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(FailOnce(local_));
  { auto unended = limits_.begin(local_, "admin", "login"); }  // a bad request
  {
    auto attempt = limits_.begin(local_, "admin", "login");
    ASSERT_TRUE(attempt.has_value());
    attempt->passed(true);
  }
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(FailOnce(local_)) << i;
}

TEST_F(GuessLimitsTest, TunnelLockoutsLeaveTheLocalLoginAlone) {
  // Eight failures from one visitor lock that visitor only (each under another name, so
  // that the account waits do not step in first).
  const RequestSource visitor{"203.0.113.9", true};
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(FailOnce(visitor, "u" + std::to_string(i)));
  EXPECT_FALSE(FailOnce(visitor, "admin"));
  EXPECT_TRUE(FailOnce({"203.0.113.10", true}, "admin"));
  EXPECT_TRUE(FailOnce(local_, "admin"));
  // A visitor whose address Cloudflare did not give shares the tunnel's key, never the
  // local one.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(FailOnce({"", true}, "v" + std::to_string(i)));
  EXPECT_FALSE(FailOnce({"", true}, "admin"));
  EXPECT_TRUE(FailOnce(local_, "admin"));
}

http::Request FromPeer(std::string peer,
                       std::initializer_list<std::pair<const char*, const char*>> headers) {
  http::Request req;
  req.peer = std::move(peer);
  for (const auto& [name, value] : headers) req.headers.Set(name, value);
  return req;
}

TEST(RequestSource, TellsTheTunnelsVisitorsFromLocalCallers) {
  struct Case {
    const char* name;
    http::Request req;
    const char* remote;
    std::string address;
    bool tunnel;
  };
  const Case cases[] = {
      {"through the connector",
       FromPeer("127.0.0.1:40000",
                {{"Host", "Panel.example.com"}, {"CF-Connecting-IP", "203.0.113.5"}}),
       "panel.example.com", "203.0.113.5", true},
      {"IPv6 visitor",
       FromPeer("[::1]:40000",
                {{"Host", "panel.example.com:443"}, {"CF-Connecting-IP", "2001:db8::1"}}),
       "panel.example.com", "2001:db8::1", true},
      {"no visitor address", FromPeer("127.0.0.1:40000", {{"Host", "panel.example.com"}}),
       "panel.example.com", "", true},
      {"a forged, unparsable visitor address",
       FromPeer("127.0.0.1:1",
                {{"Host", "panel.example.com"}, {"CF-Connecting-IP", "1.2.3.4, 5.6.7.8"}}),
       "panel.example.com", "", true},
      {"local console",
       FromPeer("127.0.0.1:40000",
                {{"Host", "127.0.0.1:8787"}, {"CF-Connecting-IP", "203.0.113.5"}}),
       "panel.example.com", "127.0.0.1", false},
      {"remote panel off",
       FromPeer("127.0.0.1:40000",
                {{"Host", "panel.example.com"}, {"CF-Connecting-IP", "203.0.113.5"}}),
       "", "127.0.0.1", false},
      {"header from a non-loopback peer",
       FromPeer("192.0.2.7:40000",
                {{"Host", "panel.example.com"}, {"CF-Connecting-IP", "203.0.113.5"}}),
       "panel.example.com", "192.0.2.7", false},
  };
  for (const Case& c : cases) {
    RequestSource source = SourceOf(c.req, c.remote);
    EXPECT_EQ(source.address, c.address) << c.name;
    EXPECT_EQ(source.through_tunnel, c.tunnel) << c.name;
  }
}

}  // namespace
}  // namespace qv::api
