/*
 * Logs users in and out, tells them who they are and changes their name or password. Login and
 * ChangeAccount both take an attempt from the password guard before any password is compared, and
 * report the outcome to it. The store holds the accounts, while the session manager holds the
 * tokens, each saved with a user name, so a rename has to reach both. Handlers behind a login take
 * the user's id from the request's session and read the account afresh.
 */
#include "api/account_endpoints.h"

#include "api/password_guard.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "api/second_factor.h"
#include "auth/password.h"
#include "auth/session_manager.h"
#include "core/messages.h"
#include "core/text.h"
#include "core/version.h"
#include "http/json_answer.h"
#include "http/session_cookie.h"
#include "store/store.h"

namespace qv::api {

void AccountEndpoints::Register(Routes& routes) {
  routes.WithoutLogin("POST", "/api/login", this, &AccountEndpoints::Login);
  routes.LoggedIn("POST", "/api/logout", this, &AccountEndpoints::Logout);
  routes.LoggedIn("GET", "/api/me", this, &AccountEndpoints::Me);
  routes.SessionOnly("PUT", "/api/account", this, &AccountEndpoints::ChangeAccount);
  routes.SessionOnly("POST", "/api/account", this, &AccountEndpoints::ChangeAccount);
}

void AccountEndpoints::Login(http::Request& req, http::Response& res) {
  std::string username, password, totp_code;
  if (!http::DecodeJSON(req,
                        {{"username", &username}, {"password", &password}, {"totp", &totp_code}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  username = TrimSpace(username);
  // Taken before the store is read, so a refused attempt costs neither a lookup nor a password
  // hash.
  auto attempt = guard_.Begin(req, username, "login");
  if (!attempt) return http::WriteErr(res, 429, attempt.error().text());
  auto user = store_.GetUserByUsername(username);
  // Only a real store failure ends here; a name that is not found goes on and fails like a wrong
  // password.
  if (!user && !user.error().Is(ErrorKind::kNotFound)) {
    return http::WriteErr(res, 500, msg::kUserReadFailed);
  }
  // The audit log names the account tried, but never a name that matches none: that may
  // be a password typed into the wrong box.
  if (user) {
    req.caller.user_id = user->id;
    req.caller.username = user->username;
  }
  // A missing account costs the same bcrypt work, so timing does not tell which names exist.
  const bool valid = user ? auth::CheckPassword(user->password_hash, password)
                          : (auth::SpendPasswordCheck(password), false);
  // `valid` can be true only when `user` holds an account, so the code below this block may
  // dereference it.
  if (!valid) {
    attempt->failed("wrong password");
    return http::WriteErr(res, 401, msg::kWrongUsernameOrPassword);
  }
  // The reservation taken above still holds, so parallel code guesses are counted too.
  auto second = second_factor_.CheckAtLogin(user->id, TrimSpace(totp_code));
  if (!second) return http::WriteErr(res, 500, msg::kTotpCheckFailed);
  // Reached only with the right password. The attempt is marked neither failed nor passed: the
  // client is told to ask for a code and sends the whole login again with it.
  if (*second == SecondFactor::AtLogin::kMissing) {
    return http::WriteJSON(
        res, 401, JsonObject().Add("error", msg::kTotpRequired).Add("totp_required", true));
  }
  // A code used before counts as a guess like a wrong one, but the operator is told why.
  if (*second == SecondFactor::AtLogin::kWrong || *second == SecondFactor::AtLogin::kSpent) {
    const bool spent = *second == SecondFactor::AtLogin::kSpent;
    attempt->failed(spent ? "spent second-factor code" : "wrong second-factor code");
    return http::WriteErr(res, 401, spent ? msg::kTotpCodeUsed : msg::kTotpCodeWrong);
  }
  // Reported only once both factors have held; calling it after the password alone would count a
  // login that still lacks its code as a success.
  attempt->passed(true);
  auto token = sessions_.Create(user->id, user->username, auth::kSessionLifetime);
  if (!token) return http::WriteErr(res, 500, msg::kSessionCreateFailed);
  // Secure when the browser reached us over HTTPS, here or at a proxy in front.
  const bool secure = req.tls || req.Header("X-Forwarded-Proto") == "https";
  http::SetSessionCookie(res, auth::kCookieName, *token, auth::kSessionLifetime, secure);
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("token", *token)
                      .Add("user", JsonObject()
                                       .Add("id", user->id)
                                       .Add("username", user->username)
                                       .Add("must_change_password", user->must_change_password))
                      .Add("version", kVersion));
}

void AccountEndpoints::Logout(http::Request& req, http::Response& res) {
  // The session is revoked on the server as well, since clearing the cookie alone would leave a
  // copied token usable.
  if (std::string token = http::SessionToken(req, auth::kCookieName); !token.empty()) {
    sessions_.Revoke(token);
  }
  http::ClearSessionCookie(res, auth::kCookieName);
  http::WriteOK(res);
}

void AccountEndpoints::Me(http::Request& req, http::Response& res) {
  // Read from the store rather than the session, so a changed flag shows at once and an account
  // that is gone gives 401.
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("id", user->id)
                      .Add("username", user->username)
                      .Add("must_change_password", user->must_change_password)
                      .Add("version", kVersion));
}

void AccountEndpoints::ChangeAccount(http::Request& req, http::Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  std::string username, current_password, new_password;
  if (!http::DecodeJSON(req, {{"username", &username},
                              {"current_password", &current_password},
                              {"new_password", &new_password}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // A session alone must not make this a free oracle for the password.
  auto attempt = guard_.Confirm(req, res, *user, current_password, "account change");
  // Confirm is handed `res` and has answered already when it gives no attempt.
  if (!attempt) return;
  // Settled before the new values are checked: the current password was right, so a new one that
  // is too short does not count as a wrong guess.
  attempt->passed(false);
  std::string new_name = TrimSpace(username);
  // A blank name means no rename, so a client may send only the passwords.
  if (new_name.empty()) new_name = user->username;
  std::string hash = user->password_hash;
  // A rename alone leaves this flag as it was; only a new password clears it.
  bool must_change = user->must_change_password;
  if (!new_password.empty()) {
    // The length is in bytes, so three two-byte letters already make 6.
    if (new_password.size() < 6) return http::WriteErr(res, 400, msg::kNewPasswordTooShort);
    auto hashed = auth::HashPassword(new_password);
    if (!hashed) return http::WriteErr(res, 500, msg::kPasswordHashFailed);
    hash = std::move(*hashed);
    must_change = false;
  }
  // Name, hash and flag go in one call, and sessions are touched only after it succeeds, so a
  // refused change logs nobody out.
  if (!store_.UpdateUser(user->id, new_name, hash, must_change)) {
    return http::WriteErr(res, 400, msg::kAccountUpdateFailed);
  }
  const std::string token = http::SessionToken(req, auth::kCookieName);
  if (!new_password.empty()) {
    // Every other session of the user ends; the one that made the change stays.
    (void)store_.DeleteSessionsByUser(user->id);
    // Has to follow the deletion, which takes this session too. Saving the same token again keeps
    // the browser logged in, with a full new lifetime.
    if (!token.empty()) {
      (void)sessions_.Resave(token, user->id, new_name, NowSeconds() + auth::kSessionLifetime);
    }
  } else if (new_name != user->username && !token.empty()) {
    // For a rename alone the session takes the new name but keeps its expiry: one with an hour
    // left still has an hour, so renaming cannot prolong a login.
    if (auto current = sessions_.Get(token)) {
      (void)sessions_.Resave(token, current->user_id, new_name, current->expires_at);
    }
  }
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("ok", true)
                      .Add("username", new_name)
                      .Add("must_change_password", must_change));
}

}  // namespace qv::api
