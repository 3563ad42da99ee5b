// The account's second factor: GET /api/account/totp (its state), POST .../enroll (a new
// pending secret with its QR code), .../confirm (the first code turns it on and yields
// the recovery codes) and .../disable (password and a code turn it off).
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class PasswordGuard;
class Routes;
class SecondFactor;

class SecondFactorEndpoints {
 public:
  // Every argument must outlive this.
  SecondFactorEndpoints(store::Store& store, PasswordGuard& guard, SecondFactor& second_factor)
      : store_(store), guard_(guard), second_factor_(second_factor) {}
  SecondFactorEndpoints(const SecondFactorEndpoints&) = delete;
  SecondFactorEndpoints& operator=(const SecondFactorEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void State(http::Request& req, http::Response& res);
  void Enroll(http::Request& req, http::Response& res);
  void Confirm(http::Request& req, http::Response& res);
  void Disable(http::Request& req, http::Response& res);

  store::Store& store_;
  PasswordGuard& guard_;
  SecondFactor& second_factor_;
};

}  // namespace qv::api
