/*
 * Builds the panel's services and endpoint groups, wires them together and serves HTTP over them.
 * A request goes through the security headers and the timing of Handler, then ServeGuarded, which
 * refuses changes sent by other sites and rewords failures caused by a locked database, and then
 * the router, whose routes call the endpoint groups. Parts owns all the shared objects, and routes
 * and handlers keep references into it, so neither may be used after the Server is gone.
 * Background work has its own start and stop methods, apart from serving.
 */
#include "api/server.h"

#include <chrono>
#include <csignal>
#include <cstdlib>

#include "api/about_endpoints.h"
#include "api/alert_webhook_endpoints.h"
#include "api/account_endpoints.h"
#include "api/audit_endpoints.h"
#include "api/audit_trail.h"
#include "api/cloud_alert_endpoints.h"
#include "api/backup_endpoints.h"
#include "api/cache_endpoints.h"
#include "api/caller_check.h"
#include "api/cloud_import.h"
#include "api/connector_endpoints.h"
#include "api/credential_endpoints.h"
#include "api/docker_endpoints.h"
#include "api/domain_endpoints.h"
#include "api/insight_endpoints.h"
#include "api/insight_gathering.h"
#include "api/local_connector.h"
#include "api/mapping_endpoints.h"
#include "api/metrics_endpoints.h"
#include "api/portable_endpoints.h"
#include "api/protection_endpoints.h"
#include "api/password_guard.h"
#include "api/remote_panel_endpoints.h"
#include "api/request_class.h"
#include "api/request_source.h"
#include "api/routes.h"
#include "api/second_factor.h"
#include "api/second_factor_endpoints.h"
#include "api/sync_endpoints.h"
#include "api/token_endpoints.h"
#include "api/traffic_endpoints.h"
#include "api/tunnel_endpoints.h"
#include "alerts/alert_center.h"
#include "auth/session_manager.h"
#include "connector/manager.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "docker/discovery.h"
#include "http/json_answer.h"
#include "http/origin_check.h"
#include "http/router.h"
#include "http/server.h"
#include "http/session_cookie.h"
#include "http/static_files.h"
#include "insight/health_history.h"
#include "insight/health_monitor.h"
#include "metrics/panel_metrics.h"
#include "publish/cloud_alerts.h"
#include "publish/publisher.h"
#include "store/lock_wait.h"
#include "store/store.h"

namespace qv::api {

// What the endpoint groups share is owned here, by the one object each job belongs to:
// publishing's locks by the publisher, the guessing limits by the password guard, the
// import lock by the import, the drift repair's by the gathering, the connector's start-up
// thread by the local connector.
struct Server::Parts {
  // Members are built in the order of their declarations below, whatever the order of this list. A
  // part has to be declared before those that use it while being built.
  Parts(store::Store& store, auth::Manager& sessions, connector::Manager& connector,
        const ServerOptions& options)
      : publisher(store),
        guard(store),
        callers(store, sessions, guard),
        audit(store),
        second_factor(store, options.totp_clock),
        import(store),
        gathering(store, publisher),
        local(store, connector, publisher),
        alerts(store, AlertOptions(connector, options)),
        health([&store] { return HealthTargets(store); }, {options.health_interval}),
        traffic(CloudTrafficSource(store), options.clock),
        account(store, sessions, guard, second_factor),
        second_factor_endpoints(store, guard, second_factor),
        backup(store, guard),
        credential(store, connector, health, options.listen),
        domains(store),
        mappings(store, publisher, gathering),
        protection(store, publisher),
        connector_endpoints(store, connector, local, options.listen),
        tunnels(store, publisher, connector),
        remote_panel(store, publisher, import, options.listen),
        sync(import),
        insight(store, health, gathering),
        traffic_endpoints(store, traffic),
        cache(store),
        tokens(store),
        audit_endpoints(store),
        metrics(store, health, connector),
        cloud_alerts(store),
        cloud_alert_endpoints(cloud_alerts),
        portable(store, publisher, guard),
        discovery(store, publisher),
        docker(store, discovery),
        alert_webhooks(store, alerts) {
    // Every round of checks is kept in the health history.
    health.OnRound([&store](const std::vector<insight::RoundResult>& round) {
      // A round that cannot be stored is logged and missing from the history; the checks go on.
      if (auto kept = store.RecordHealth(insight::ToSamples(round), NowSeconds()); !kept) {
        Log("health history: {}", kept.error().text());
      }
    });
    // And watched for services that go down or answer again.
    health.OnRound([this](const std::vector<insight::RoundResult>& round) {
      // The callback holds this, so Parts must stay at one address; the Server keeps it behind a
      // unique_ptr.
      alerts.TakeRound(round);
    });
    // The notification policy covers the panel's tunnels; one deleted leaves it.
    tunnels.OnDeleted([this] { cloud_alerts.RefreshTunnels(); });
  }

  // Static because it runs in the constructor's initialiser list, before the alerts and the
  // members after them exist.
  static alerts::AlertCenter::Options AlertOptions(connector::Manager& connector,
                                                   const ServerOptions& options) {
    alerts::AlertCenter::Options out;
    out.sender.clock = options.clock;
    // Without a value in the options, the sender's own default backoff stands.
    if (options.alert_backoff) out.sender.backoff = *options.alert_backoff;
    // The connector is asked at each call, not once at start-up, so it has to outlive the alerts.
    out.connector_running = [&connector] { return connector.AlreadyRunning().has_value(); };
    return out;
  }

  // Destruction runs from the last member to the first, so the endpoint groups below go before the
  // services they refer to. Keep that order when adding a part.
  publish::Publisher publisher;
  PasswordGuard guard;
  CallerCheck callers;
  AuditTrail audit;
  SecondFactor second_factor;
  CloudImport import;
  InsightGathering gathering;
  LocalConnector local;
  alerts::AlertCenter alerts;  // before health: its rounds feed the alerts until it stops
  insight::HealthMonitor health;
  insight::TrafficService traffic;

  AboutEndpoints about;
  AccountEndpoints account;
  SecondFactorEndpoints second_factor_endpoints;
  BackupEndpoints backup;
  CredentialEndpoints credential;
  DomainEndpoints domains;
  MappingEndpoints mappings;
  ProtectionEndpoints protection;
  ConnectorEndpoints connector_endpoints;
  TunnelEndpoints tunnels;
  RemotePanelEndpoints remote_panel;
  SyncEndpoints sync;
  InsightEndpoints insight;
  TrafficEndpoints traffic_endpoints;
  CacheEndpoints cache;
  TokenEndpoints tokens;
  AuditEndpoints audit_endpoints;
  MetricsEndpoints metrics;
  publish::CloudAlerts cloud_alerts;
  CloudAlertEndpoints cloud_alert_endpoints;
  PortableEndpoints portable;
  docker::Discovery discovery;
  DockerEndpoints docker;
  AlertWebhookEndpoints alert_webhooks;
};

// Parts is given the member options_, since the parameter has been moved from by then. This needs
// options_ to be declared before parts_ in the class.
Server::Server(store::Store& store, auth::Manager& sessions, connector::Manager& connector,
               const http::FileTree& web_fs, ServerOptions options)
    : store_(store),
      sessions_(sessions),
      web_fs_(web_fs),
      options_(std::move(options)),
      parts_(std::make_unique<Parts>(store, sessions, connector, options_)) {}

// Defined here, where Parts is a complete type, because unique_ptr cannot delete an incomplete
// one.
Server::~Server() = default;

void Server::StartTunnelAutostart() { parts_->local.StartAutostart(); }
void Server::StartDockerDiscovery() { parts_->discovery.Start(); }
void Server::StopDockerDiscovery() { parts_->discovery.Stop(); }
void Server::StartServiceHealth() {
  parts_->health.Start();
  parts_->alerts.Start();
}
void Server::StopServiceHealth() {
  // The source of the rounds stops before their receiver.
  parts_->health.Stop();
  parts_->alerts.Stop();
}

http::Router Server::Routes() {
  http::Router router;
  Parts& p = *parts_;
  // The qualified name is needed because the method Routes hides the class inside Server. This
  // object may end with the call: the handlers it adds capture the caller check and the audit
  // trail, not the object itself.
  api::Routes routes(router, p.callers, p.audit);
  p.about.Register(routes);
  p.account.Register(routes);
  p.second_factor_endpoints.Register(routes);
  p.backup.Register(routes);
  p.credential.Register(routes);
  p.domains.Register(routes);
  p.mappings.Register(routes);
  p.protection.Register(routes);
  p.connector_endpoints.Register(routes);
  p.tunnels.Register(routes);
  p.remote_panel.Register(routes);
  p.sync.Register(routes);
  p.insight.Register(routes);
  p.traffic_endpoints.Register(routes);
  p.cache.Register(routes);
  p.tokens.Register(routes);
  p.audit_endpoints.Register(routes);
  p.metrics.Register(routes);
  p.cloud_alert_endpoints.Register(routes);
  p.portable.Register(routes);
  p.docker.Register(routes);
  p.alert_webhooks.Register(routes);
  // Has to follow every Register: it copies the set of open paths as it stands, so an open route
  // added later would answer a wrong method with 401 to a stranger instead of 405.
  routes.AnswerOffRoute({"/api/domains/", "/api/mappings/", "/api/tunnels/", "/api/tokens/",
                          "/api/alerts/webhooks/"});
  // Any other path is the console's (its files, else index.html).
  router.Fallback("/", http::SpaHandler(web_fs_));
  return router;
}

http::Handler Server::Handler() {
  // The handler shares ownership of the router, which would otherwise end with this call while
  // requests still need it.
  auto router = std::make_shared<http::Router>(Routes());
  return http::WithSecurityHeaders([this, router](http::Request& req, http::Response& res) {
    // A steady clock keeps the durations right when the system time is changed.
    const auto start = std::chrono::steady_clock::now();
    ServeGuarded(*router, req, res);
    // Counted after serving, so the status is the final one, including a 403 or 503 written by
    // ServeGuarded.
    metrics::CountRequest(req.route, req.method, res.status,
                          std::chrono::steady_clock::now() - start);
  });
}

void Server::ServeGuarded(const http::Router& router, http::Request& req,
                          http::Response& res) {
  // The header is set before anything can answer, so refusals carry it as well. Console files are
  // left out.
  const bool answers_data = req.path.starts_with("/api/") || req.path == "/metrics";
  if (answers_data) res.Set("Cache-Control", "no-store");
  // A change is judged when a browser could have sent it along with the session cookie; a POST
  // carrying only an API token passes. Login is judged without a cookie too, as there may be none
  // yet.
  const bool judged = http::ChangesSomething(req) &&
                      (http::HasCookie(req, auth::kCookieName) || req.path == "/api/login");
  if (judged && !FromConsole(req)) {
    // The first of these headers that is present names the sender for the log; the decision has
    // already been made. The text is the client's own, hence the quoting.
    std::string_view sender = req.Header("Origin");
    if (sender.empty()) sender = req.Header("Referer");
    if (sender.empty()) sender = req.Header("Sec-Fetch-Site");
    Log("refused {} {} sent by another site ({})", req.method, req.path, QuoteForLog(sender));
    return http::WriteErr(res, 403, msg::kOriginNotAllowed);
  }
  (void)store::TakeLockedOut();
  // The call above discards a lock failure noted earlier, so that one found after serving belongs
  // to this request.
  router.Serve(req, res);
  // Handlers answer a store failure in their own words (a missing session reads as "not
  // logged in"); when the cause was a database locked by another process, say so.
  if (store::TakeLockedOut() && res.status >= 400) {
    // A 401 caused by the lock becomes 503 here, while an answer below 400 is kept even if a lock
    // was met on the way.
    Log("database busy: {} {} answered 503", req.method, req.path);
    http::WriteErr(res, 503, msg::kDatabaseBusy);
  }
}

bool Server::FromConsole(const http::Request& req) {
  const std::string_view scheme = req.tls ? "https" : "http";
  if (http::FromOwnOrigin(req, scheme, "")) return true;
  // Behind the tunnel the console's origin is the remote-panel hostname over https; the
  // setting is read only for the requests that need it.
  const std::string remote = RemotePanelHostname(store_);
  return !remote.empty() && http::FromOwnOrigin(req, scheme, "https://" + remote);
}

Status Server::ListenAndServe() {
  Log("Quorvane listening on {}://{}", options_.tls ? "https" : "http", options_.listen);
  Log("data dir: {}", options_.data_dir);
  http::HttpServer server(Handler(), {}, ClassifyRequest);
  if (options_.tls) server.UseTls(options_.tls);
  // Binding comes first, so a port in use returns its error before any signal handling is set up.
  if (auto bound = server.Listen(options_.listen); !bound) return bound;
  // Asked after Listen, once the bound address is known. It only warns; serving goes on.
  if (!options_.tls && !server.ListensOnLoopback()) {
    Log("warning: {} is reachable from other machines without TLS: the password and the "
        "session cookie cross the network unencrypted; serve HTTPS with -tls-cert FILE "
        "-tls-key FILE (QUORV_TLS_CERT, QUORV_TLS_KEY), or listen on 127.0.0.1",
        options_.listen);
  }
  // By default each of these signals would end the process at once; here they start an orderly
  // shutdown, after which Serve returns.
  server.ShutdownOnSignals({SIGTERM, SIGINT, SIGHUP});
  auto served = server.Serve();
  if (int left = server.UnfinishedHandlers(); left > 0) {
    // Those handlers still use the store and the server: end the process before any of
    // it is torn down. The database is consistent at every statement boundary.
    Log("shutdown: {} requests still running after the grace time; exiting", left);
    // Unlike a return or std::exit, this runs no destructors and no exit handlers. The exit code
    // still tells whether serving ended well.
    std::_Exit(served ? 0 : 1);
  }
  // Reached only with no handler left running, so the caller may tear down the server and the
  // store.
  return served;
}

}  // namespace qv::api
