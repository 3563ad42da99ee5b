#include "api/server.h"

#include <csignal>
#include <cstdlib>
#include <set>

#include "api/request_class.h"
#include "auth/password.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "http/origin_check.h"
#include "http/server.h"
#include "http/session_cookie.h"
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

http::Handler Server::WithoutLogin(Method method) {
  return [this, method](Request& req, Response& res) { (this->*method)(req, res); };
}

http::Handler Server::LoggedIn(Method method) {
  return [this, method](Request& req, Response& res) { requireAuth(req, res, method); };
}

http::Router Server::Routes() {
  http::Router r;
  std::set<std::string, std::less<>> open_paths;  // the only routes a stranger may use
  auto without_login = [&](std::string method, std::string_view path, Method handler) {
    open_paths.emplace(path);
    r.Handle(std::move(method), path, WithoutLogin(handler));
  };
  without_login("GET", "/api/health", &Server::handleHealth);
  without_login("POST", "/api/login", &Server::handleLogin);
  r.Handle("POST", "/api/logout", LoggedIn(&Server::handleLogout));
  r.Handle("GET", "/api/me", LoggedIn(&Server::handleMe));
  r.Handle("PUT", "/api/account", LoggedIn(&Server::handleAccount));
  r.Handle("POST", "/api/account", LoggedIn(&Server::handleAccount));
  r.Handle("GET", "/api/account/totp", LoggedIn(&Server::handleTotp));
  r.Handle("POST", "/api/account/totp/enroll", LoggedIn(&Server::handleTotpEnroll));
  r.Handle("POST", "/api/account/totp/confirm", LoggedIn(&Server::handleTotpConfirm));
  r.Handle("POST", "/api/account/totp/disable", LoggedIn(&Server::handleTotpDisable));
  r.Handle("POST", "/api/backup", LoggedIn(&Server::handleBackup));
  r.Handle("GET", "/api/credential", LoggedIn(&Server::handleCredential));
  r.Handle("PUT", "/api/credential", LoggedIn(&Server::saveCredential));
  r.Handle("POST", "/api/credential", LoggedIn(&Server::saveCredential));
  r.Handle("GET", "/api/overview", LoggedIn(&Server::handleOverview));
  r.Handle("GET", "/api/domains", LoggedIn(&Server::handleDomains));
  r.Handle("POST", "/api/domains", LoggedIn(&Server::bindDomain));
  r.Handle("GET", "/api/domains/lookup", LoggedIn(&Server::lookUpDomain));
  r.Handle("GET", "/api/domains/{id}", LoggedIn(&Server::handleDomainDetail));
  r.Handle("DELETE", "/api/domains/{id}", LoggedIn(&Server::unbindDomain));
  r.Handle("POST", "/api/domains/{id}/refresh", LoggedIn(&Server::handleDomainRefresh));
  r.Handle("GET", "/api/mappings", LoggedIn(&Server::handleMappings));
  r.Handle("POST", "/api/mappings", LoggedIn(&Server::createMapping));
  r.Handle("GET", "/api/mappings/{id}", LoggedIn(&Server::handleMapping));
  r.Handle("PUT", "/api/mappings/{id}", LoggedIn(&Server::handleMappingEdit));
  r.Handle("POST", "/api/mappings/{id}", LoggedIn(&Server::handleMappingEdit));
  r.Handle("DELETE", "/api/mappings/{id}", LoggedIn(&Server::deleteMapping));
  r.Handle("POST", "/api/mappings/{id}/purge", LoggedIn(&Server::handleMappingPurge));
  r.Handle("GET", "/api/mappings/{id}/diagnose", LoggedIn(&Server::handleMappingDiagnosis));
  r.Handle("GET", "/api/tunnel", LoggedIn(&Server::handleTunnel));
  r.Handle("POST", "/api/tunnel/install", LoggedIn(&Server::handleTunnelInstall));
  r.Handle("POST", "/api/tunnel/start", LoggedIn(&Server::handleTunnelStart));
  r.Handle("POST", "/api/tunnel/stop", LoggedIn(&Server::handleTunnelStop));
  r.Handle("GET", "/api/tunnels", LoggedIn(&Server::handleTunnels));
  r.Handle("PUT", "/api/tunnels/{id}", LoggedIn(&Server::renameTunnelManaged));
  r.Handle("PATCH", "/api/tunnels/{id}", LoggedIn(&Server::renameTunnelManaged));
  r.Handle("DELETE", "/api/tunnels/{id}", LoggedIn(&Server::deleteTunnelManaged));
  r.Handle("GET", "/api/remote-panel", LoggedIn(&Server::handleRemotePanel));
  r.Handle("PUT", "/api/remote-panel", LoggedIn(&Server::switchRemotePanel));
  r.Handle("POST", "/api/remote-panel", LoggedIn(&Server::switchRemotePanel));
  r.Handle("POST", "/api/sync", LoggedIn(&Server::handleSync));
  r.Handle("GET", "/api/insight/services", LoggedIn(&Server::handleInsightServices));
  r.Handle("GET", "/api/insight/drift", LoggedIn(&Server::handleInsightDrift));
  r.Handle("POST", "/api/insight/drift/repair", LoggedIn(&Server::handleInsightDriftRepair));
  r.Handle("GET", "/api/cache", LoggedIn(&Server::handleCache));
  r.Handle("PUT", "/api/cache", LoggedIn(&Server::saveCacheSettings));
  r.Handle("POST", "/api/cache", LoggedIn(&Server::saveCacheSettings));
  r.Handle("POST", "/api/cache/purge", LoggedIn(&Server::handleCachePurge));
  r.Handle("GET", "/api/openapi.json", LoggedIn(&Server::handleOpenAPI));
  // A stranger learns which methods a route takes only after logging in.
  r.OnMethodNotAllowed([this, open_paths](Request& req, Response& res, std::string_view allow) {
    if (!open_paths.contains(req.path) && !loggedIn(req))
      return http::WriteErr(res, 401, msg::kNotLoggedIn);
    http::AnswerMethodNotAllowed(res, allow);
  });
  // Unknown paths below a resource are that resource's errors; any other path is the
  // console's (its files, else index.html).
  for (const char* resource : {"/api/domains/", "/api/mappings/", "/api/tunnels/"}) {
    r.Fallback(resource, [this](Request& req, Response& res) {
      if (!loggedIn(req)) return http::WriteErr(res, 401, msg::kNotLoggedIn);
      http::WriteErr(res, 404, "not found");
    });
  }
  r.Fallback("/", http::SpaHandler(web_fs_));
  return r;
}

http::Handler Server::Handler() {
  auto router = std::make_shared<http::Router>(Routes());
  return http::WithSecurityHeaders(
      [this, router](Request& req, Response& res) { serveGuarded(*router, req, res); });
}

void Server::serveGuarded(const http::Router& router, Request& req, Response& res) {
  const bool api = req.path.starts_with("/api/");
  if (api) res.Set("Cache-Control", "no-store");
  const bool judged = http::ChangesSomething(req) &&
                      (http::HasCookie(req, auth::kCookieName) || req.path == "/api/login");
  if (judged && !fromConsole(req)) {
    std::string_view sender = req.Header("Origin");
    if (sender.empty()) sender = req.Header("Referer");
    if (sender.empty()) sender = req.Header("Sec-Fetch-Site");
    Log("refused {} {} sent by another site ({})", req.method, req.path, QuoteForLog(sender));
    return http::WriteErr(res, 403, msg::kOriginNotAllowed);
  }
  (void)store::TakeLockedOut();
  router.Serve(req, res);
  // Handlers answer a store failure in their own words (a missing session reads as "not
  // logged in"); when the cause was a database locked by another process, say so.
  if (store::TakeLockedOut() && res.status >= 400) {
    Log("database busy: {} {} answered 503", req.method, req.path);
    http::WriteErr(res, 503, msg::kDatabaseBusy);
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

bool Server::loggedIn(const Request& req) {
  return auth_.Get(http::SessionToken(req, auth::kCookieName)).has_value();
}

void Server::requireAuth(Request& req, Response& res, Method next) {
  auto session = auth_.Get(http::SessionToken(req, auth::kCookieName));
  if (!session) return http::WriteErr(res, 401, msg::kNotLoggedIn);
  req.caller = {.user_id = session->user_id, .username = session->username};
  (this->*next)(req, res);
}

std::optional<GuessLimits::Attempt> Server::confirmPassword(const Request& req, Response& res,
                                                            const store::User& user,
                                                            std::string_view password,
                                                            std::string_view check) {
  auto attempt = guesses_.begin(sourceOf(req), user.username, check);
  if (!attempt) {
    http::WriteErr(res, 429, attempt.error().text());
    return std::nullopt;
  }
  if (!auth::CheckPassword(user.password_hash, password)) {
    attempt->failed("wrong password");
    http::WriteErr(res, 400, msg::kCurrentPasswordWrong);
    return std::nullopt;
  }
  return std::move(*attempt);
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
