/*
 * Applies one set of guessing limits to passwords, codes and API tokens, keyed by where a request
 * comes from. Each call works out that source anew from the request and the remote panel's
 * hostname. Confirm is built on Begin and adds the password check and the error answers.
 */
#include "api/password_guard.h"

#include "api/request_source.h"
#include "auth/password.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

Result<GuessLimits::Attempt> PasswordGuard::Begin(const http::Request& req, std::string_view user,
                                                  std::string_view check) {
  return guesses_.begin(SourceOf(req, RemotePanelHostname(store_)), std::string(user), check);
}

std::optional<GuessLimits::Attempt> PasswordGuard::Confirm(const http::Request& req,
                                                           http::Response& res,
                                                           const store::User& user,
                                                           std::string_view password,
                                                           std::string_view check) {
  // Reserved before the password is checked, so a sender over the limit never reaches the hash
  // comparison.
  auto attempt = Begin(req, user.username, check);
  if (!attempt) {
    http::WriteErr(res, 429, attempt.error().text());
    return std::nullopt;
  }
  if (!auth::CheckPassword(user.password_hash, password)) {
    attempt->failed("wrong password");
    http::WriteErr(res, 400, msg::kCurrentPasswordWrong);
    return std::nullopt;
  }
  // The attempt is handed over still open: ExportWithSecrets, for one, ends it with passed(false).
  return std::move(*attempt);
}

Status PasswordGuard::TokenAllowed(const http::Request& req) {
  return guesses_.tokenAllowed(SourceOf(req, RemotePanelHostname(store_)));
}

void PasswordGuard::TokenFailed(const http::Request& req, std::string_view reason) {
  guesses_.tokenFailed(SourceOf(req, RemotePanelHostname(store_)), reason);
}

}  // namespace qv::api
