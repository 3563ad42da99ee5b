// The Cloudflare credential and the overview: GET /api/credential (masked), PUT|POST
// /api/credential (checked with Cloudflare before it is stored) and GET /api/overview.
#pragma once

#include <string>

#include "http/message.h"

namespace qv::connector {
class Manager;
}
namespace qv::insight {
class HealthMonitor;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class CredentialEndpoints {
 public:
  // Every reference must outlive this; `listen` is the panel's listen address, shown in
  // the overview, which also reports the local connector and the services' health.
  CredentialEndpoints(store::Store& store, connector::Manager& connector,
                      insight::HealthMonitor& health, std::string listen)
      : store_(store), connector_(connector), health_(health), listen_(std::move(listen)) {}
  CredentialEndpoints(const CredentialEndpoints&) = delete;
  CredentialEndpoints& operator=(const CredentialEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  // Verifies the token, finds the account when none is given, then stores both.
  void Save(http::Request& req, http::Response& res);
  // What the console's first page leads with; read from the store, the local process
  // table and the health checker's memory, never from Cloudflare.
  void Overview(http::Request& req, http::Response& res);

  store::Store& store_;
  connector::Manager& connector_;
  insight::HealthMonitor& health_;
  const std::string listen_;
};

}  // namespace qv::api
