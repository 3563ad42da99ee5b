// The API server, a thin shell over the endpoint groups: it builds them with what each
// needs, lets each register its routes, puts every request through the guards (no caching
// of /api/ answers, the origin check of changing requests, 503 for a database locked by
// another process), and serves the console's files on every other path.
//
// Where a request's work lives: one header per endpoint group, named for its routes —
// api/account_endpoints.h (login, logout, me, account), second_factor_endpoints.h,
// backup_endpoints.h, credential_endpoints.h (credential, overview), domain_endpoints.h,
// mapping_endpoints.h, protection_endpoints.h (a login in front of a mapping),
// cache_endpoints.h, connector_endpoints.h (/api/tunnel, the local
// connector), tunnel_endpoints.h (/api/tunnels, the account's tunnels),
// remote_panel_endpoints.h, sync_endpoints.h, insight_endpoints.h, traffic_endpoints.h,
// token_endpoints.h (API tokens), audit_endpoints.h (the audit log), docker_endpoints.h
// (Docker discovery) and about_endpoints.h
// (health, the API document). Who sent a request is caller_check.h's; what it changed is
// written by audit_trail.h. Publishing itself is publish::Publisher's.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/tls_context.h"

namespace qv::auth {
class Manager;
}
namespace qv::connector {
class Manager;
}
namespace qv::http {
class FileTree;
class Router;
}  // namespace qv::http
namespace qv::store {
class Store;
}

namespace qv::api {

struct ServerOptions {
  std::string listen;
  std::string data_dir;
  // The time the second factor's codes are checked against.
  std::function<SysSeconds()> totp_clock = NowSeconds;
  // The time the traffic figures are kept and dated by.
  std::function<SysSeconds()> clock = NowSeconds;
  // Set to serve HTTPS; null serves plain HTTP.
  std::shared_ptr<http::TlsContext> tls;
  // From the end of one round of service checks to the next.
  std::chrono::milliseconds health_interval{30000};
  // The waits between attempts of an alert delivery; unset: the sender's own.
  std::optional<std::vector<std::chrono::milliseconds>> alert_backoff;
};

class Server {
 public:
  // Every reference must outlive the server.
  Server(store::Store& store, auth::Manager& sessions, connector::Manager& connector,
         const http::FileTree& web_fs, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every route of the API and the console: a method, a path pattern and its handler.
  http::Router Routes();
  // The route table wrapped so that every answer carries the security headers.
  http::Handler Handler();
  // Logs the listening and data-dir lines, binds and serves; returns only on failure.
  [[nodiscard]] Status ListenAndServe();

  const std::string& Listen() const { return options_.listen; }

  // Brings the local connector up once, on a background thread, when its auto-start flag
  // is on; the destructor joins the thread.
  void StartTunnelAutostart();

  // Background checks of every enabled mapping's service and the alerts they and the
  // local connector raise; Stop cancels the checks and deliveries in flight and waits for
  // their threads.
  void StartServiceHealth();
  void StopServiceHealth();

  // Docker discovery's thread (docker/discovery.h); it idles while switched off. Stop
  // waits for it.
  void StartDockerDiscovery();
  void StopDockerDiscovery();

 private:
  struct Parts;  // the domain objects and the endpoint groups

  // Every request passes here before its route: /api/ answers are never cached, a
  // changing request with the session cookie (and any login) must come from the
  // console's own origin, and one that found the database locked answers 503.
  void ServeGuarded(const http::Router& router, http::Request& req, http::Response& res);
  // Whether a changing request was sent by the console's own pages (http/origin_check.h),
  // here or behind the tunnel.
  bool FromConsole(const http::Request& req);

  store::Store& store_;
  auth::Manager& sessions_;
  const http::FileTree& web_fs_;
  const ServerOptions options_;
  const std::unique_ptr<Parts> parts_;
};

}  // namespace qv::api
