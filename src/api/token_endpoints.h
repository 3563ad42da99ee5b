// The operator's API tokens: GET /api/tokens lists them, POST /api/tokens makes one (the
// answer is the only place its secret ever appears), DELETE /api/tokens/{id} revokes one
// at once. For sessions only: a token never makes or revokes tokens. A password change
// or reset leaves the tokens alone; the list shows them so the operator can revoke.
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class TokenEndpoints {
 public:
  static constexpr size_t kMaxNameLength = 64;  // code points
  static constexpr int64_t kMaxExpiryDays = 3650;
  static constexpr size_t kMaxTokensPerUser = 100;

  // `store` must outlive this.
  explicit TokenEndpoints(store::Store& store) : store_(store) {}
  TokenEndpoints(const TokenEndpoints&) = delete;
  TokenEndpoints& operator=(const TokenEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void List(http::Request& req, http::Response& res);
  void Create(http::Request& req, http::Response& res);
  void Revoke(http::Request& req, http::Response& res);

  store::Store& store_;
};

}  // namespace qv::api
