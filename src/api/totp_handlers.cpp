// The account's second factor: status, enrolment, confirmation and turning it off.
#include "api/request_parts.h"
#include "api/server.h"
#include "auth/qr_svg.h"
#include "auth/totp.h"
#include "core/log.h"
#include "core/text.h"
#include "http/json_answer.h"

namespace qv::api {

namespace {

constexpr char kIssuer[] = "Quorvane";
constexpr char kWrongCode[] = "动态验证码错误";

}  // namespace

void Server::handleTotp(Request& req, Response& res) {
  const int64_t user_id = sessionFrom(req).user_id;
  auto totp = store_.GetTotp(user_id);
  // A missing row is a normal state, not a failure: it answers enabled false and pending false. A
  // row that is not enabled yet answers pending true.
  if (!totp && !totp.error().Is(ErrorKind::kNotFound)) {
    return http::WriteErr(res, 500, "读取动态验证码状态失败");
  }
  const bool enabled = totp && totp->enabled;
  int64_t left = 0;
  // Recovery codes are counted only for an enabled factor; otherwise the answer says 0 without
  // asking the store.
  if (enabled) {
    auto counted = store_.CountRecoveryCodes(user_id);
    if (!counted) return http::WriteErr(res, 500, "读取动态验证码状态失败");
    left = *counted;
  }
  http::WriteJSON(res, 200,
                  Json{{"enabled", enabled},
                       {"pending", totp.has_value() && !enabled},
                       {"recovery_codes_left", left}});
}

// Starts an enrolment: the new secret is stored as pending and does not count as enabled until
// handleTotpConfirm has seen a matching code.
void Server::handleTotpEnroll(Request& req, Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, "用户不存在");
  auto secret = auth::NewTotpSecret();
  if (!secret) return http::WriteErr(res, 500, "生成密钥失败");
  const std::string uri = auth::TotpURI(kIssuer, user->username, *secret);
  // Drawn before the secret is saved, so a failed drawing leaves the stored state untouched.
  auto svg = auth::QrSvg(uri);
  if (!svg) {
    Log("totp enrol: {}", svg.error().text());
    return http::WriteErr(res, 500, "生成二维码失败");
  }
  if (auto saved = store_.SaveTotpPending(user->id, *secret); !saved) {
    // The store reports a duplicate when the factor is already on; enrolling again requires
    // turning it off first.
    if (saved.error().Is(ErrorKind::kDuplicate)) {
      return http::WriteErr(res, 409, "动态验证码已启用");
    }
    return http::WriteErr(res, 500, "保存密钥失败");
  }
  http::WriteJSON(res, 200, Json{{"secret", *secret}, {"uri", uri}, {"qr_svg", *svg}});
}

// Finishes an enrolment by proving that the user's app holds the pending secret, then turns the
// factor on and hands out the recovery codes.
void Server::handleTotpConfirm(Request& req, Response& res) {
  const int64_t user_id = sessionFrom(req).user_id;
  std::string code;
  if (!http::DecodeJSON(req, {{"code", &code}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  auto totp = store_.GetTotp(user_id);
  if (!totp || totp->enabled) return http::WriteErr(res, 409, "没有待确认的动态验证码");
  auto key = auth::Base32Decode(totp->secret);
  if (!key) return http::WriteErr(res, 500, "密钥损坏");
  // The code is matched against the injected clock and the last step on record; the step that
  // matched is stored along with the enabling below.
  auto step = auth::MatchTotp(*key, TrimSpace(code), options_.totp_clock(), totp->last_step);
  if (!step) return http::WriteErr(res, 400, kWrongCode);
  // Made before the factor is enabled, so a failure here leaves the enrolment pending instead of
  // switching on a factor without recovery codes. The store gets the hashes; the codes themselves
  // go only into the answer.
  auto recovery = newRecoveryCodes();
  if (!recovery) return http::WriteErr(res, 500, "生成恢复码失败");
  // Only the enrolment whose secret was checked is turned on: a restart in between wins.
  if (auto enabled = store_.EnableTotp(user_id, totp->secret, *step, recovery->hashes); !enabled) {
    // Not found here means the pending secret is no longer the one the code was checked against,
    // so the user has to confirm the newer one.
    if (enabled.error().Is(ErrorKind::kNotFound)) {
      return http::WriteErr(res, 409, "没有待确认的动态验证码");
    }
    return http::WriteErr(res, 500, "启用动态验证码失败");
  }
  Log("second factor turned on for \"{}\"", sessionFrom(req).username);
  http::WriteJSON(res, 200, Json{{"enabled", true}, {"recovery_codes", recovery->codes}});
}

// Requires both the password and a second-factor code, so an open session alone cannot remove the
// factor.
void Server::handleTotpDisable(Request& req, Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, "用户不存在");
  std::string password, code;
  if (!http::DecodeJSON(req, {{"password", &password}, {"code", &code}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  auto totp = store_.GetTotp(user->id);
  if (!totp || !totp->enabled) return http::WriteErr(res, 409, "动态验证码未启用");
  // Password and code guesses fall under the same limits as a login's.
  auto attempt = confirmPassword(req, res, *user, password, "second-factor disable");
  // confirmPassword has the response and answers a refusal itself.
  if (!attempt) return;
  // Two layers of result: the outer one fails when the check could not be made (500), the inner
  // one says whether the code was right. Only a wrong code is recorded as a failed attempt.
  auto passed = checkSecondFactor(*totp, TrimSpace(code));
  if (!passed) return http::WriteErr(res, 500, "校验动态验证码失败");
  if (!*passed) {
    attempt->failed("wrong second-factor code");
    return http::WriteErr(res, 400, kWrongCode);
  }
  // The attempt is closed as passed before the delete, so a store failure after it is not held
  // against the user as a wrong guess.
  attempt->passed(false);
  if (!store_.DeleteTotp(user->id)) return http::WriteErr(res, 500, "关闭动态验证码失败");
  Log("second factor turned off for \"{}\"", user->username);
  http::WriteJSON(res, 200, Json{{"enabled", false}});
}

}  // namespace qv::api
