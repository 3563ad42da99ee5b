// Who sent a request: the session of the console's cookie, or, without a cookie, what the
// request names in "Authorization: Bearer" — a session token (the login answers one for
// scripts) or an API token ("qv_…", auth/api_token.h).
//
// Every bearer text that is neither a live session nor a live token counts as a failed
// login against the sender's address (the login throttle), and while the address is
// locked no API token from it is checked. An ended session's token is no guess (logouts
// and password changes end sessions that scripts may still send) and is not counted.
// The answer to every refused credential is the same 401 "未登录", whether the token was
// unknown, malformed, revoked or expired: only the panel's log says which.
#pragma once

#include <chrono>
#include <functional>

#include "core/timestamp.h"
#include "http/message.h"

namespace qv::auth {
class Manager;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class PasswordGuard;

class CallerCheck {
 public:
  // A token's last use is written at most this often, not on every request.
  static constexpr std::chrono::seconds kLastUseGranularity{60};

  enum class Verdict {
    kFound,     // the caller is set
    kNone,      // no credential, or an ended session: 401
    kRefused,   // a wrong bearer token, counted: 401
    kThrottled  // the address is locked: 429 with the throttle's message
  };
  struct Identity {
    Verdict verdict = Verdict::kNone;
    http::Caller caller;
    bool bearer = false;  // the request named a bearer credential
  };

  // Every argument must outlive this; `clock` judges expiries and last uses.
  CallerCheck(store::Store& store, auth::Manager& sessions, PasswordGuard& guard,
              std::function<SysSeconds()> clock = NowSeconds)
      : store_(store), sessions_(sessions), guard_(guard), clock_(std::move(clock)) {}
  CallerCheck(const CallerCheck&) = delete;
  CallerCheck& operator=(const CallerCheck&) = delete;

  // The caller of `req`, as above. Thread-safe.
  Identity Identify(const http::Request& req);

 private:
  Identity FromApiToken(const http::Request& req, const std::string& token);
  // Writes the token's last use when the stored one is older than kLastUseGranularity.
  void NoteUse(int64_t id, const std::string& last_used, SysSeconds now);

  store::Store& store_;
  auth::Manager& sessions_;
  PasswordGuard& guard_;
  const std::function<SysSeconds()> clock_;
};

// The text after "Bearer " of the first Authorization header, "" when there is none.
std::string BearerText(const http::Request& req);

}  // namespace qv::api
