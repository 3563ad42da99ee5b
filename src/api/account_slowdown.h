// The per-account limit on guessing: growing waits, never a lock.
//
// An account's first five failures within fifteen minutes cost nothing. After them each
// further attempt must wait since the last failure: 1 s, then 2, 4, ... up to a minute.
// An attempt made earlier is refused before anything is checked, so guesses spread over
// many addresses are slowed too. It never locks: an attacker who keeps failing only keeps
// the wait at a minute, and the operator's own attempt still gets through between his.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::api {

class AccountSlowdown {
 public:
  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kForgetAfter{900};
  static constexpr std::chrono::seconds kMaxWait{60};

  // Milliseconds: a wait of one second must not end at the next tick of a seconds clock.
  using Time = std::chrono::sys_time<std::chrono::milliseconds>;
  using Clock = std::function<Time()>;
  explicit AccountSlowdown(Clock clock = NowMilliseconds) : clock_(std::move(clock)) {}

  // Fails with "登录失败次数过多，请稍后再试" while `account` must still wait, and while
  // an attempt of a slowed account is being checked (one at a time once slowed).
  // Otherwise reserves one attempt, which the caller ends with exactly one of
  // recordFailure, recordSuccess or release. Thread-safe, like every method.
  [[nodiscard]] Status begin(const std::string& account);
  // Counts a failure; true when it is the one that starts the waits.
  bool recordFailure(const std::string& account);
  // Forgets the account's failures.
  void recordSuccess(const std::string& account);
  // Ends a reserved attempt that was neither.
  void release(const std::string& account);

  // The wait after `failures` failures (zero while they are free).
  static std::chrono::seconds WaitAfter(int failures);

 private:
  struct State {
    int failures = 0;
    int pending = 0;
    Time last_failure{};
  };
  // Drops the entries that hold nothing, once the table grows large: every name typed at
  // the login form gets one.
  void pruneLocked(Time now);
  static Time NowMilliseconds();

  const Clock clock_;
  std::mutex mu_;  // guards accounts_
  std::unordered_map<std::string, State> accounts_;
};

}  // namespace qv::api
