// Both guessing limits around every check of a password or a second-factor code, and the
// log lines an intrusion blocker reads (docs/fail2ban.md):
//   authentication failed from 203.0.113.7 for "admin" (login: wrong password)
//   authentication locked from 203.0.113.7 for "admin" (8 failures from this address, locked for
//   300 s) authentication slowed from 203.0.113.7 for "admin" (5 failures of this account, waits up
//   to 60 s)
// Failures through the tunnel count apart from local ones, for the address and the
// account alike, so that no visitor from the internet can slow or lock the operator at
// the machine.
#pragma once

#include <string>
#include <string_view>

#include "api/account_slowdown.h"
#include "api/login_throttle.h"
#include "api/request_source.h"
#include "core/error.h"

namespace qv::api {

class GuessLimits {
 public:
  // One reserved check. Ends with failed or passed; one that ends with neither (a bad
  // request, a store failure) gives its reservation back when destroyed.
  class Attempt {
   public:
    Attempt(Attempt&& other) noexcept;
    Attempt& operator=(Attempt&&) = delete;
    Attempt(const Attempt&) = delete;
    ~Attempt();

    // Counts a failure against the address and the account and logs it; `reason` ends
    // the log line ("wrong password").
    void failed(std::string_view reason);
    // Forgets the account's failures and, for a login, the address's.
    void passed(bool forget_address);

   private:
    friend class GuessLimits;
    Attempt(GuessLimits* limits, RequestSource source, std::string user, std::string_view check);

    GuessLimits* limits_;  // null once ended or moved from
    RequestSource source_;
    std::string user_;
    std::string check_;  // what is being checked, for the log: "login", "backup", ...
  };

  GuessLimits() = default;
  // Both limits on one clock, for tests that move it.
  explicit GuessLimits(const LoginThrottle::Clock& clock)
      : addresses_(clock), accounts_([clock] { return AccountSlowdown::Time(clock()); }) {}

  // Reserves a check by `user` from `source`, or fails with the throttle's message while
  // the address is locked or the account must wait. Thread-safe.
  [[nodiscard]] Result<Attempt> begin(const RequestSource& source, std::string user,
                                      std::string_view check);

  // Bearer tokens meet the address limit only: a token names no account, and slowing a
  // shared one would let anybody hold up every script. Fails while `source` is locked.
  [[nodiscard]] Status tokenAllowed(const RequestSource& source);
  // Counts a wrong bearer token against the address and logs it; `reason` ends the line.
  void tokenFailed(const RequestSource& source, std::string_view reason);

 private:
  std::string AccountKey(const RequestSource& source, const std::string& user) const;

  LoginThrottle addresses_;
  AccountSlowdown accounts_;
};

}  // namespace qv::api
