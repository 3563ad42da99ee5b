// The login throttle on a clock the test moves: eight failures lock an address for
// five minutes, success forgets it, and addresses never share a lock.
#include "api/login_throttle.h"

#include <gtest/gtest.h>

#include <thread>

namespace qv::api {
namespace {

using namespace std::chrono;

class LoginThrottleTest : public ::testing::Test {
 protected:
  bool Locked(const std::string& ip) { return !throttle_.checkLoginLock(ip).has_value(); }
  void Fail(const std::string& ip, int times) {
    for (int i = 0; i < times; ++i) throttle_.recordLoginFail(ip);
  }

  SysSeconds now_ = sys_days{2026y / 3 / 1};
  LoginThrottle throttle_{[this] { return now_; }};
};

TEST_F(LoginThrottleTest, EighthFailureLocksForFiveMinutes) {
  Fail("10.0.0.1", 7);
  EXPECT_FALSE(Locked("10.0.0.1"));
  Fail("10.0.0.1", 1);
  EXPECT_TRUE(Locked("10.0.0.1"));
  auto refused = throttle_.checkLoginLock("10.0.0.1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "登录失败次数过多，请稍后再试");
  EXPECT_FALSE(Locked("10.0.0.2"));

  now_ += seconds(299);
  EXPECT_TRUE(Locked("10.0.0.1"));
  now_ += seconds(1);  // exactly five minutes: the lock has ended
  EXPECT_FALSE(Locked("10.0.0.1"));
}

TEST_F(LoginThrottleTest, AfterALockEightNewFailuresAreNeeded) {
  Fail("ip", 8);
  now_ += minutes(5);
  Fail("ip", 7);
  EXPECT_FALSE(Locked("ip"));
  Fail("ip", 1);
  EXPECT_TRUE(Locked("ip"));
}

TEST_F(LoginThrottleTest, FailuresDoNotExpireWithTime) {
  Fail("ip", 7);
  now_ += hours(24 * 30);
  Fail("ip", 1);
  EXPECT_TRUE(Locked("ip"));
}

TEST_F(LoginThrottleTest, SuccessClearsTheCount) {
  Fail("ip", 7);
  throttle_.clearLoginFail("ip");
  Fail("ip", 7);
  EXPECT_FALSE(Locked("ip"));
  Fail("ip", 1);
  EXPECT_TRUE(Locked("ip"));
  throttle_.clearLoginFail("ip");
  EXPECT_FALSE(Locked("ip"));
}

TEST_F(LoginThrottleTest, FailuresDuringALockRestartTheCountButNotTheLock) {
  // Only the handler keeps a locked address from reaching recordLoginFail; the table
  // itself counts whatever it is told without extending the running lock.
  Fail("ip", 8);
  Fail("ip", 7);
  now_ += minutes(5);
  EXPECT_FALSE(Locked("ip"));
  Fail("ip", 1);
  EXPECT_TRUE(Locked("ip"));
}

TEST_F(LoginThrottleTest, ConcurrentFailuresAreAllCounted) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([this] { throttle_.recordLoginFail("ip"); });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(Locked("ip"));
}

TEST_F(LoginThrottleTest, AttemptsBeingCheckedCountAgainstTheLimit) {
  // Eight guesses in flight at once use up the address's allowance; the ninth is
  // refused before its password is looked at.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(throttle_.checkLoginLock("ip").has_value()) << i;
  EXPECT_FALSE(throttle_.checkLoginLock("ip").has_value());
  throttle_.releaseLoginAttempt("ip");  // a bad request gives its attempt back
  EXPECT_TRUE(throttle_.checkLoginLock("ip").has_value());
  for (int i = 0; i < 8; ++i) throttle_.recordLoginFail("ip");
  now_ += minutes(4);
  EXPECT_FALSE(throttle_.checkLoginLock("ip").has_value());  // locked by the failures
  EXPECT_TRUE(throttle_.checkLoginLock("other").has_value());
}

}  // namespace
}  // namespace qv::api

namespace qv::api {
namespace {

// Bearer tokens are checked without reservations, so that the many requests of one right
// token never stand in each other's way; wrong ones still lock the address.
TEST(LoginThrottleTokens, UnreservedChecksCountWithoutHoldingSlots) {
  SysSeconds now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1};
  LoginThrottle throttle([&] { return now; });
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(throttle.checkLocked("ip").has_value()) << i;
  // A login's reservation is not taken by the token failures around it: with it, seven
  // failures already hold the login back, and the eighth locks.
  ASSERT_TRUE(throttle.checkLoginLock("ip").has_value());
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(throttle.recordLoginFail("ip", false));
  EXPECT_FALSE(throttle.checkLoginLock("ip").has_value());
  EXPECT_TRUE(throttle.checkLocked("ip").has_value());
  EXPECT_TRUE(throttle.recordLoginFail("ip", false));
  EXPECT_FALSE(throttle.checkLocked("ip").has_value());
  EXPECT_FALSE(throttle.checkLoginLock("ip").has_value());
  now += LoginThrottle::kLockTime;
  EXPECT_TRUE(throttle.checkLocked("ip").has_value());
}

}  // namespace
}  // namespace qv::api
