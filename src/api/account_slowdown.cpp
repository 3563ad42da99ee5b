/*
 * Keeps a failure count and a count of running attempts per account, and decides from both whether
 * another attempt may start. begin reserves an attempt; recordFailure, recordSuccess or release
 * gives it back.
 */
#include "api/account_slowdown.h"

#include <algorithm>

#include "core/messages.h"

namespace qv::api {

namespace {

constexpr auto& kSlowedMessage = msg::kTooManyLoginFailures;
constexpr size_t kPruneAbove = 4096;

}  // namespace

std::chrono::seconds AccountSlowdown::WaitAfter(int failures) {
  if (failures < kFreeFailures) return std::chrono::seconds::zero();
  // 5 failures give 1 s, 8 give 8 s, and 11 or more give 64 s, cut to 60. The bound also keeps the
  // shift in range.
  const int doublings = std::min(failures - kFreeFailures, 6);  // 2^6 s passes the cap
  return std::min(std::chrono::seconds(1LL << doublings), kMaxWait);
}

Status AccountSlowdown::begin(const std::string& account) {
  std::lock_guard lock(mu_);
  const Time now = clock_();
  // Done before the lookup below, as pruning could erase that very entry and leave `state`
  // dangling.
  if (accounts_.size() > kPruneAbove) pruneLocked(now);
  State& state = accounts_[account];
  if (state.failures > 0 && now - state.last_failure >= kForgetAfter) state.failures = 0;
  // Running attempts count as possible failures: with 3 failed and 2 running, a third parallel one
  // is refused.
  const bool free = state.failures + state.pending < kFreeFailures;
  const bool waited = state.pending == 0 && now - state.last_failure >= WaitAfter(state.failures);
  if (!free && !waited) return Fail(kSlowedMessage);
  ++state.pending;
  return {};
}

bool AccountSlowdown::recordFailure(const std::string& account) {
  std::lock_guard lock(mu_);
  State& state = accounts_[account];
  if (state.pending > 0) --state.pending;
  state.last_failure = clock_();
  return ++state.failures == kFreeFailures;
}

void AccountSlowdown::recordSuccess(const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  // Other attempts still running keep their reservations.
  if (it->second.pending > 1) {
    it->second = State{0, it->second.pending - 1, {}};
  } else {
    accounts_.erase(it);
  }
}

void AccountSlowdown::release(const std::string& account) {
  std::lock_guard lock(mu_);
  auto it = accounts_.find(account);
  if (it == accounts_.end()) return;
  if (it->second.pending > 0) --it->second.pending;
  if (it->second.pending == 0 && it->second.failures == 0) accounts_.erase(it);
}

AccountSlowdown::Time AccountSlowdown::NowMilliseconds() {
  return std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
}

void AccountSlowdown::pruneLocked(Time now) {
  std::erase_if(accounts_, [now](const auto& entry) {
    const State& s = entry.second;
    // An entry with a running attempt must stay, or its reservation would be lost.
    return s.pending == 0 && now - s.last_failure >= kForgetAfter;
  });
}

}  // namespace qv::api
