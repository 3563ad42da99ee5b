// The local connector (cloudflared on this machine) and its tunnel: GET /api/tunnel (the
// process, the default tunnel and its state on Cloudflare) and POST /api/tunnel/install,
// /api/tunnel/start and /api/tunnel/stop, each answered with the view once Cloudflare has
// had a moment to see the change. The account's other tunnels are api/tunnel_endpoints.h.
#pragma once

#include <chrono>
#include <string>

#include "http/message.h"

namespace qv::connector {
class Manager;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class LocalConnector;
class Routes;

class ConnectorEndpoints {
 public:
  // Every reference must outlive this; `listen` is the panel's listen address.
  ConnectorEndpoints(store::Store& store, connector::Manager& connector, LocalConnector& local,
                     std::string listen)
      : store_(store), connector_(connector), local_(local), listen_(std::move(listen)) {}
  ConnectorEndpoints(const ConnectorEndpoints&) = delete;
  ConnectorEndpoints& operator=(const ConnectorEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  void Install(http::Request& req, http::Response& res);
  void Start(http::Request& req, http::Response& res);
  void Stop(http::Request& req, http::Response& res);
  // Waits `wait`, then answers the status view with "ok" and `message`.
  void AnswerAction(http::Response& res, std::chrono::milliseconds wait,
                    const std::string& message);

  store::Store& store_;
  connector::Manager& connector_;
  LocalConnector& local_;
  const std::string listen_;
};

}  // namespace qv::api
