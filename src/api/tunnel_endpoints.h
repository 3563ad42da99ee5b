// Every tunnel of the Cloudflare account: GET /api/tunnels (the list, refreshed from
// Cloudflare, with each tunnel's state), PUT|PATCH /api/tunnels/{id} (rename) and DELETE
// /api/tunnels/{id} (its mappings first, then the tunnel; never the local connector's) and
// GET /api/tunnels/{id}/connectors (every connector running the tunnel, on any machine).
// The local connector's own tunnel and process are api/connector_endpoints.h.
#pragma once

#include <functional>

#include "http/message.h"

namespace qv::connector {
class Manager;
}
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
  // Every argument must outlive this.
  TunnelEndpoints(store::Store& store, publish::Publisher& publisher, connector::Manager& connector)
      : store_(store), publisher_(publisher), connector_(connector) {}
  TunnelEndpoints(const TunnelEndpoints&) = delete;
  TunnelEndpoints& operator=(const TunnelEndpoints&) = delete;

  void Register(Routes& routes);
  // Called after a tunnel was deleted, before the answer goes out.
  void OnDeleted(std::function<void()> listener) { on_deleted_ = std::move(listener); }

 private:
  void List(http::Request& req, http::Response& res);
  void Rename(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  // Cloudflare's list of the tunnel's connectors; the one whose id this machine's
  // connector announced in its log is marked "this_machine".
  void Connectors(http::Request& req, http::Response& res);

  store::Store& store_;
  publish::Publisher& publisher_;
  connector::Manager& connector_;
  std::function<void()> on_deleted_;
};

}  // namespace qv::api
