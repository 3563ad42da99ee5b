/*
 * Counts failed logins per address and refuses further attempts while an address is locked. An
 * attempt starts with checkLoginLock, which reserves a place, and one of the three ending methods
 * gives it back; checkLocked is the variant without a reservation. The methods share one table
 * under one mutex, and entries are dropped once they hold nothing worth keeping.
 */
#include "api/login_throttle.h"

#include "core/messages.h"

namespace qv::api {

namespace {

constexpr auto& kLockedMessage = msg::kTooManyLoginFailures;

}  // namespace

Status LoginThrottle::checkLoginLock(const std::string& address) {
  std::lock_guard lock(mu_);
  FailureState& state = failures_[address];
  // With 5 counted failures, three parallel attempts are let in and a fourth is refused, since 5 +
  // 3 reaches 8.
  if (clock_() < state.locked_until || state.count + state.pending >= kMaxFailures) {
    return Fail(kLockedMessage);
  }
  ++state.pending;
  return {};
}

Status LoginThrottle::checkLocked(const std::string& address) {
  std::lock_guard lock(mu_);
  // A lookup rather than operator[], so checking an unknown address adds no entry.
  auto it = failures_.find(address);
  if (it != failures_.end() && clock_() < it->second.locked_until) return Fail(kLockedMessage);
  return {};
}

bool LoginThrottle::recordLoginFail(const std::string& address, bool reserved) {
  std::lock_guard lock(mu_);
  FailureState& state = failures_[address];
  if (reserved && state.pending > 0) --state.pending;
  if (++state.count < kMaxFailures) return false;
  state.locked_until = clock_() + kLockTime;
  // The count restarts because locked_until now does the refusing; after the lock ends the address
  // has its full allowance again.
  state.count = 0;
  return true;
}

void LoginThrottle::clearLoginFail(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return;
  // Attempts of the same address still being checked keep their reservations.
  if (it->second.pending > 1) {
    // A success with 3 attempts pending leaves 2, with the failures and any lock cleared.
    it->second = FailureState{0, it->second.pending - 1, {}};
  } else {
    failures_.erase(it);
  }
}

void LoginThrottle::releaseLoginAttempt(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = failures_.find(address);
  if (it == failures_.end()) return;
  FailureState& state = it->second;
  if (state.pending > 0) --state.pending;
  // Forget addresses with nothing to remember, so the table does not grow with them.
  if (state.count == 0 && state.pending == 0 && clock_() >= state.locked_until) {
    failures_.erase(it);
  }
}

}  // namespace qv::api
