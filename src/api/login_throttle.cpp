#include "api/login_throttle.h"

namespace qv::api {

Status LoginThrottle::checkLoginLock(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(address);
  if (it != failures_.end() && clock_() < it->second.locked_until) {
    return Fail("登录失败次数过多，请稍后再试");
  }
  return {};
}

void LoginThrottle::recordLoginFail(const std::string& address) {
  std::lock_guard lock(mu_);
  FailureState& state = failures_[address];
  if (++state.count >= kMaxFailures) {
    state.locked_until = clock_() + kLockTime;
    state.count = 0;
  }
}

void LoginThrottle::clearLoginFail(const std::string& address) {
  std::lock_guard lock(mu_);
  failures_.erase(address);
}

}  // namespace qv::api
