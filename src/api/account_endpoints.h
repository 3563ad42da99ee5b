// The operator's account: POST /api/login (open to anyone, under the guessing limits, with
// the second factor when it is on), POST /api/logout, GET /api/me, and PUT|POST
// /api/account, which changes the name or the password after asking for the current one.
#pragma once

#include "http/message.h"

namespace qv::auth {
class Manager;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class PasswordGuard;
class Routes;
class SecondFactor;

class AccountEndpoints {
 public:
  // Every argument must outlive this.
  AccountEndpoints(store::Store& store, auth::Manager& sessions, PasswordGuard& guard,
                   SecondFactor& second_factor)
      : store_(store), sessions_(sessions), guard_(guard), second_factor_(second_factor) {}
  AccountEndpoints(const AccountEndpoints&) = delete;
  AccountEndpoints& operator=(const AccountEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // Starts a session and sets its cookie; the token is in the answer for other clients.
  void Login(http::Request& req, http::Response& res);
  void Logout(http::Request& req, http::Response& res);
  void Me(http::Request& req, http::Response& res);
  // A new password ends every other session of the user.
  void ChangeAccount(http::Request& req, http::Response& res);

  store::Store& store_;
  auth::Manager& sessions_;
  PasswordGuard& guard_;
  SecondFactor& second_factor_;
};

}  // namespace qv::api
