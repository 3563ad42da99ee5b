// The login throttle: eight failed logins from one address lock it for five minutes.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::api {

class LoginThrottle {
 public:
  static constexpr int kMaxFailures = 8;
  static constexpr std::chrono::seconds kLockTime{300};

  using Clock = std::function<SysSeconds()>;
  explicit LoginThrottle(Clock clock = NowSeconds) : clock_(std::move(clock)) {}

  // Fails with "登录失败次数过多，请稍后再试" while `address` is locked, and while its
  // counted failures and the attempts still being checked reach eight, so parallel
  // guesses cannot outrun the count. Otherwise reserves one attempt, which the caller
  // ends with exactly one of recordLoginFail, clearLoginFail or releaseLoginAttempt.
  [[nodiscard]] Status checkLoginLock(const std::string& address);
  // Fails like checkLoginLock while `address` is locked, without reserving an attempt:
  // for checks that need no reservation (a bearer token, which nobody guesses in parallel
  // with any hope, and whose right holders may send many requests at once).
  [[nodiscard]] Status checkLocked(const std::string& address);
  // Counts one failure and ends a reserved attempt (unless `reserved` is false: then it
  // followed checkLocked); the eighth locks the address and starts the count again. True
  // when this failure locked the address.
  bool recordLoginFail(const std::string& address, bool reserved = true);
  // Forgets the address (after a successful login).
  void clearLoginFail(const std::string& address);
  // Ends a reserved attempt that was neither a success nor a failure (a bad request).
  void releaseLoginAttempt(const std::string& address);

 private:
  struct FailureState {
    int count = 0;
    int pending = 0;  // reserved attempts whose password is still being checked
    SysSeconds locked_until{};
  };
  const Clock clock_;
  std::mutex mu_;  // guards failures_
  std::unordered_map<std::string, FailureState> failures_;
};

}  // namespace qv::api
