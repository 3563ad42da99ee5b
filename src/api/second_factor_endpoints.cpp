/*
 * Moves an account's second factor between three states held in the store: absent, pending and
 * enabled. Enrolling saves a fresh secret as pending, confirming proves that secret with a code
 * and switches it on together with hashed recovery codes, and disabling deletes the record after a
 * password and a code. Each handler takes the account from the session and returns at the first
 * failure, so nothing is written to the store until the checks before it have passed.
 */
#include "api/second_factor_endpoints.h"

#include "api/password_guard.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "api/second_factor.h"
#include "auth/qr_svg.h"
#include "auth/totp.h"
#include "core/log_line.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

constexpr char kIssuer[] = "Quorvane";

}  // namespace

void SecondFactorEndpoints::Register(Routes& routes) {
  routes.SessionOnly("GET", "/api/account/totp", this, &SecondFactorEndpoints::State);
  routes.SessionOnly("POST", "/api/account/totp/enroll", this, &SecondFactorEndpoints::Enroll);
  routes.SessionOnly("POST", "/api/account/totp/confirm", this, &SecondFactorEndpoints::Confirm);
  routes.SessionOnly("POST", "/api/account/totp/disable", this, &SecondFactorEndpoints::Disable);
}

void SecondFactorEndpoints::State(http::Request& req, http::Response& res) {
  const int64_t user_id = sessionFrom(req).user_id;
  auto totp = store_.GetTotp(user_id);
  // Having no record is a normal state, not a failure, so only other errors become a 500. Past
  // this check an empty totp means the account has no second factor.
  if (!totp && !totp.error().Is(ErrorKind::kNotFound)) {
    return http::WriteErr(res, 500, msg::kTotpStateReadFailed);
  }
  const bool enabled = totp && totp->enabled;
  // Stays 0 unless the factor is on: a pending enrolment answers enabled false, pending true and 0
  // codes left, without counting any.
  int64_t left = 0;
  if (enabled) {
    auto counted = store_.CountRecoveryCodes(user_id);
    if (!counted) return http::WriteErr(res, 500, msg::kTotpStateReadFailed);
    left = *counted;
  }
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("enabled", enabled)
                      .Add("pending", totp.has_value() && !enabled)
                      .Add("recovery_codes_left", left));
}

void SecondFactorEndpoints::Enroll(http::Request& req, http::Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  auto secret = auth::NewTotpSecret();
  if (!secret) return http::WriteErr(res, 500, msg::kTotpSecretCreateFailed);
  const std::string uri = auth::TotpURI(kIssuer, user->username, *secret);
  // Drawn before the secret is saved, so a failure here leaves the store as it was.
  auto svg = auth::QrSvg(uri);
  if (!svg) {
    LogLine("totp enrol: " + svg.error().text());
    return http::WriteErr(res, 500, msg::kTotpQrCodeFailed);
  }
  if (auto saved = store_.SaveTotpPending(user->id, *secret); !saved) {
    // The store reports a duplicate when the factor is already on, so an active secret is not
    // replaced by enrolling again.
    if (saved.error().Is(ErrorKind::kDuplicate)) {
      return http::WriteErr(res, 409, msg::kTotpAlreadyEnabled);
    }
    return http::WriteErr(res, 500, msg::kTotpSecretSaveFailed);
  }
  http::WriteJSON(res, 200,
                  JsonObject().Add("secret", *secret).Add("uri", uri).Add("qr_svg", *svg));
}

void SecondFactorEndpoints::Confirm(http::Request& req, http::Response& res) {
  const int64_t user_id = sessionFrom(req).user_id;
  std::string code;
  if (!http::DecodeJSON(req, {{"code", &code}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  auto totp = store_.GetTotp(user_id);
  // An enabled factor is refused as well, so repeating a successful confirm cannot hand out a
  // second set of recovery codes.
  if (!totp || totp->enabled) return http::WriteErr(res, 409, msg::kTotpNothingPending);
  auto key = auth::Base32Decode(totp->secret);
  if (!key) return http::WriteErr(res, 500, msg::kTotpSecretCorrupt);
  // The result is the time step the code matched; EnableTotp receives it below along with the
  // secret that was checked.
  auto step = auth::MatchTotp(*key, TrimSpace(code), second_factor_.Now(), totp->last_step);
  if (!step) return http::WriteErr(res, 400, msg::kTotpCodeWrong);
  // Made before the factor is turned on, so a failure here leaves the enrolment pending and the
  // user can confirm again. The store gets the hashes, while the readable codes go out in this
  // answer.
  auto recovery = SecondFactor::NewRecoveryCodes();
  if (!recovery) return http::WriteErr(res, 500, msg::kRecoveryCodesFailed);
  // Only the enrolment whose secret was checked is turned on: a restart in between wins.
  if (auto enabled = store_.EnableTotp(user_id, totp->secret, *step, recovery->hashes); !enabled) {
    // Reached when the pending secret changed after it was read: if secret A was checked but a new
    // enrolment has since saved B, enabling with A finds nothing.
    if (enabled.error().Is(ErrorKind::kNotFound)) {
      return http::WriteErr(res, 409, msg::kTotpNothingPending);
    }
    return http::WriteErr(res, 500, msg::kTotpEnableFailed);
  }
  LogLine("second factor turned on for \"" + sessionFrom(req).username + "\"");
  http::WriteJSON(res, 200,
                  JsonObject().Add("enabled", true).Add("recovery_codes", recovery->codes));
}

void SecondFactorEndpoints::Disable(http::Request& req, http::Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  std::string password, code;
  if (!http::DecodeJSON(req, {{"password", &password}, {"code", &code}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  auto totp = store_.GetTotp(user->id);
  // Comes before the password check, so a request with nothing to disable does not reach the
  // guard.
  if (!totp || !totp->enabled) return http::WriteErr(res, 409, msg::kTotpNotEnabled);
  // Password and code guesses fall under the same limits as a login's.
  auto attempt = guard_.Confirm(req, res, *user, password, "second-factor disable");
  // Nothing is answered here because the guard was given the response itself.
  if (!attempt) return;
  auto checked = second_factor_.Check(*totp, TrimSpace(code));
  if (!checked) return http::WriteErr(res, 500, msg::kTotpCheckFailed);
  // A bad code marks the whole attempt as failed even though the password was accepted. A spent
  // code is told apart from a wrong one in both the recorded reason and the answer.
  if (*checked != SecondFactor::Verdict::kPassed) {
    const bool spent = *checked == SecondFactor::Verdict::kSpent;
    attempt->failed(spent ? "spent second-factor code" : "wrong second-factor code");
    return http::WriteErr(res, 400, spent ? msg::kTotpCodeUsed : msg::kTotpCodeWrong);
  }
  // Reported only once the password and the code have both held; doing it earlier would count a
  // wrong code as a success.
  attempt->passed(false);
  if (!store_.DeleteTotp(user->id)) return http::WriteErr(res, 500, msg::kTotpDisableFailed);
  LogLine("second factor turned off for \"" + user->username + "\"");
  http::WriteJSON(res, 200, JsonObject().Add("enabled", false));
}

}  // namespace qv::api
