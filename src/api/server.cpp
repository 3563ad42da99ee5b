#include "api/server.h"

#include <csignal>
#include <cstdlib>

#include "api/request_class.h"
#include "core/log.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "http/origin_check.h"
#include "http/server.h"
#include "store/lock_wait.h"

namespace qv::api {

Server::Server(store::Store& store, auth::Manager& auth, connector::Manager& connector,
               const http::FileTree& web_fs, ServerOptions options)
    : store_(store),
      auth_(auth),
      connector_(connector),
      web_fs_(web_fs),
      options_(std::move(options)),
      health_([this] { return healthTargets(); }, {}) {}

http::Handler Server::Open(Method method) {
  return [this, method](Request& req, Response& res) { (this->*method)(req, res); };
}

http::Handler Server::Protected(Method method) {
  return [this, method](Request& req, Response& res) { requireAuth(req, res, method); };
}

http::Handler Server::Handler() {
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/health", Open(&Server::handleHealth));
  router->Handle("/api/login", Open(&Server::handleLogin));
  router->Handle("/api/logout", Protected(&Server::handleLogout));
  router->Handle("/api/me", Protected(&Server::handleMe));
  router->Handle("/api/account", Protected(&Server::handleAccount));
  router->Handle("/api/account/totp", Protected(&Server::handleTotp));
  router->Handle("/api/account/totp/enroll", Protected(&Server::handleTotpEnroll));
  router->Handle("/api/account/totp/confirm", Protected(&Server::handleTotpConfirm));
  router->Handle("/api/account/totp/disable", Protected(&Server::handleTotpDisable));
  router->Handle("/api/backup", Protected(&Server::handleBackup));
  router->Handle("/api/credential", Protected(&Server::handleCredential));
  router->Handle("/api/overview", Protected(&Server::handleOverview));
  router->Handle("/api/domains", Protected(&Server::handleDomains));
  router->Handle("/api/domains/", Protected(&Server::handleDomainSub));
  router->Handle("/api/mappings", Protected(&Server::handleMappings));
  router->Handle("/api/mappings/", Protected(&Server::handleMappingSub));
  router->Handle("/api/tunnel", Protected(&Server::handleTunnel));
  router->Handle("/api/tunnel/install", Protected(&Server::handleTunnelInstall));
  router->Handle("/api/tunnel/start", Protected(&Server::handleTunnelStart));
  router->Handle("/api/tunnel/stop", Protected(&Server::handleTunnelStop));
  router->Handle("/api/tunnels", Protected(&Server::handleTunnels));
  router->Handle("/api/tunnels/", Protected(&Server::handleTunnelsSub));
  router->Handle("/api/remote-panel", Protected(&Server::handleRemotePanel));
  router->Handle("/api/sync", Protected(&Server::handleSync));
  router->Handle("/api/insight/services", Protected(&Server::handleInsightServices));
  router->Handle("/api/insight/drift", Protected(&Server::handleInsightDrift));
  router->Handle("/api/insight/drift/repair", Protected(&Server::handleInsightDriftRepair));
  router->Handle("/api/cache", Protected(&Server::handleCache));
  router->Handle("/api/cache/purge", Protected(&Server::handleCachePurge));
  router->Handle("/api/openapi.json", Protected(&Server::handleOpenAPI));
  router->Handle("/", http::SpaHandler(web_fs_));
  return http::WithSecurityHeaders(
      [this, router](Request& req, Response& res) { serveGuarded(*router, req, res); });
}

void Server::serveGuarded(const http::Router& router, Request& req, Response& res) {
  const bool api = req.path.starts_with("/api/");
  if (api) res.Set("Cache-Control", "no-store");
  const bool judged =
      http::ChangesSomething(req) && (auth::HasSessionCookie(req) || req.path == "/api/login");
  if (judged && !fromConsole(req)) {
    std::string_view sender = req.Header("Origin");
    if (sender.empty()) sender = req.Header("Referer");
    if (sender.empty()) sender = req.Header("Sec-Fetch-Site");
    Log("refused {} {} sent by another site ({})", req.method, req.path, QuoteForLog(sender));
    return http::WriteErr(res, 403, "请求来源不被允许");
  }
  (void)store::TakeLockedOut();
  router.Serve(req, res);
  // Handlers answer a store failure in their own words (a missing session reads as "not
  // logged in"); when the cause was a database locked by another process, say so.
  if (store::TakeLockedOut() && res.status >= 400) {
    Log("database busy: {} {} answered 503", req.method, req.path);
    http::WriteErr(res, 503, "数据库忙，请稍后再试");
  }
}

bool Server::fromConsole(const Request& req) {
  const std::string_view scheme = req.tls ? "https" : "http";
  if (http::FromOwnOrigin(req, scheme, "")) return true;
  // Behind the tunnel the console's origin is the remote-panel hostname over https; the
  // setting is read only for the requests that need it.
  const std::string remote = remotePanelHostname();
  return !remote.empty() && http::FromOwnOrigin(req, scheme, "https://" + remote);
}

std::string Server::remotePanelHostname() {
  auto settings = store_.GetSettings();
  if (!settings || !settings->remote_panel_enabled) return "";
  return settings->remote_panel_hostname;
}

void Server::requireAuth(Request& req, Response& res, Method next) {
  auto session = auth_.Get(auth::TokenFromRequest(req));
  if (!session) return http::WriteErr(res, 401, "未登录");
  req.session = *session;
  (this->*next)(req, res);
}

Status Server::ListenAndServe() {
  Log("Quorvane listening on {}://{}", options_.tls ? "https" : "http", options_.listen);
  Log("data dir: {}", options_.data_dir);
  http::HttpServer server(Handler(), {}, ClassifyRequest);
  if (options_.tls) server.UseTls(options_.tls);
  if (auto bound = server.Listen(options_.listen); !bound) return bound;
  if (!options_.tls && !server.ListensOnLoopback()) {
    Log("warning: {} is reachable from other machines without TLS: the password and the "
        "session cookie cross the network unencrypted; serve HTTPS with -tls-cert FILE "
        "-tls-key FILE (QUORV_TLS_CERT, QUORV_TLS_KEY), or listen on 127.0.0.1",
        options_.listen);
  }
  server.ShutdownOnSignals({SIGTERM, SIGINT, SIGHUP});
  auto served = server.Serve();
  if (int left = server.UnfinishedHandlers(); left > 0) {
    // Those handlers still use the store and the server: end the process before any of
    // it is torn down. The database is consistent at every statement boundary.
    Log("shutdown: {} requests still running after the grace time; exiting", left);
    std::_Exit(served ? 0 : 1);
  }
  return served;
}

}  // namespace qv::api
