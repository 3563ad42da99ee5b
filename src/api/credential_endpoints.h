// The Cloudflare credential and the overview: GET /api/credential (masked), PUT|POST
// /api/credential (checked with Cloudflare before it is stored) and GET /api/overview.
#pragma once

#include <string>

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class CredentialEndpoints {
 public:
  // `store` must outlive this; `listen` is the panel's listen address, shown in the overview.
  CredentialEndpoints(store::Store& store, std::string listen)
      : store_(store), listen_(std::move(listen)) {}
  CredentialEndpoints(const CredentialEndpoints&) = delete;
  CredentialEndpoints& operator=(const CredentialEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  // Verifies the token, finds the account when none is given, then stores both.
  void Save(http::Request& req, http::Response& res);
  void Overview(http::Request& req, http::Response& res);

  store::Store& store_;
  const std::string listen_;
};

}  // namespace qv::api
