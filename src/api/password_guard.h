// The guessing limits around every check of a password, a second-factor code or an API
// token, applied to where each request comes from (here, or through the tunnel behind the
// remote panel).
// One guard serves the login and every change that asks for the password again, so that
// all of them count against the same limits.
#pragma once

#include <optional>
#include <string_view>

#include "api/guess_limits.h"
#include "http/message.h"

namespace qv::store {
class Store;
struct User;
}  // namespace qv::store

namespace qv::api {

class PasswordGuard {
 public:
  // Reads the remote-panel setting from `store`, which must outlive the guard.
  explicit PasswordGuard(store::Store& store) : store_(store) {}
  PasswordGuard(const PasswordGuard&) = delete;
  PasswordGuard& operator=(const PasswordGuard&) = delete;

  // Reserves a check of `user`'s secret by the sender of `req`; `check` names it in the
  // log ("login"). Fails with the limit's message while the sender must wait. Thread-safe.
  [[nodiscard]] Result<GuessLimits::Attempt> Begin(const http::Request& req,
                                                   std::string_view user, std::string_view check);

  // Asks the logged-in `user` for the current password again before a change that a
  // session alone must not make. The reserved attempt when `password` is right, for the
  // caller to end; nullopt after answering 429 (limited) or 400 (wrong, counted).
  std::optional<GuessLimits::Attempt> Confirm(const http::Request& req, http::Response& res,
                                              const store::User& user, std::string_view password,
                                              std::string_view check);

  // The address limit around a bearer token's check (GuessLimits::tokenAllowed and
  // tokenFailed, for the sender of `req`).
  [[nodiscard]] Status TokenAllowed(const http::Request& req);
  void TokenFailed(const http::Request& req, std::string_view reason);

 private:
  store::Store& store_;
  GuessLimits guesses_;
};

}  // namespace qv::api
