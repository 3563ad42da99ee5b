// Every tunnel of the Cloudflare account: GET /api/tunnels (the list, refreshed from
// Cloudflare, with each tunnel's state), PUT|PATCH /api/tunnels/{id} (rename) and DELETE
// /api/tunnels/{id} (its mappings first, then the tunnel; never the local connector's).
// The local connector's own tunnel and process are api/connector_endpoints.h.
#pragma once

#include "http/message.h"

namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class TunnelEndpoints {
 public:
  // Both must outlive this.
  TunnelEndpoints(store::Store& store, publish::Publisher& publisher)
      : store_(store), publisher_(publisher) {}
  TunnelEndpoints(const TunnelEndpoints&) = delete;
  TunnelEndpoints& operator=(const TunnelEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void List(http::Request& req, http::Response& res);
  void Rename(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);

  store::Store& store_;
  publish::Publisher& publisher_;
};

}  // namespace qv::api
