// The API server: the route table, the guards every request passes, and the endpoint
// handlers, which decode a request, call the layer that does the work (publish::Publisher
// for publishing, insight for drift and diagnosis, the store, the connector) and answer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "api/guess_limits.h"
#include "api/mapping_list_cache.h"
#include "api/request_source.h"
#include "auth/session_manager.h"
#include "cf/client.h"
#include "connector/manager.h"
#include "http/message.h"
#include "http/router.h"
#include "http/static_files.h"
#include "http/tls_context.h"
#include "insight/drift.h"
#include "insight/health_monitor.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::api {

struct ServerOptions {
  std::string listen;
  std::string data_dir;
  // The time the second factor's codes are checked against.
  std::function<SysSeconds()> totp_clock = NowSeconds;
  // Set to serve HTTPS; null serves plain HTTP.
  std::shared_ptr<http::TlsContext> tls;
};

class Server {
 public:
  Server(store::Store& store, auth::Manager& auth, connector::Manager& connector,
         const http::FileTree& web_fs, ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Every route of the API and the console: a method, a path pattern and its handler.
  http::Router Routes();
  // The route table wrapped so that every answer carries the security headers.
  http::Handler Handler();
  // Logs the listening and data-dir lines, binds and serves; returns only on failure.
  [[nodiscard]] Status ListenAndServe();

  const std::string& Listen() const { return options_.listen; }

  // Local connector auto-start (connector_handlers.cpp). EnsureTunnelReady brings the
  // connector up for the default tunnel under tunnel_mu_ and logs the outcome;
  // MaybeAutostartTunnel runs it when the auto-start flag is on; StartTunnelAutostart
  // runs that once on a background thread, which the destructor joins.
  void EnsureTunnelReady();
  void MaybeAutostartTunnel();
  void StartTunnelAutostart();

  // Local service health (insight_handlers.cpp): background checks of every enabled
  // mapping's service; Stop cancels the checks in flight and waits for the checker.
  void StartServiceHealth() { health_.Start(); }
  void StopServiceHealth() { health_.Stop(); }

 private:
  using Request = http::Request;
  using Response = http::Response;
  using Method = void (Server::*)(Request&, Response&);

  // Route helpers: a route that needs no login, and one that passes requireAuth first.
  http::Handler WithoutLogin(Method method);
  http::Handler LoggedIn(Method method);
  void requireAuth(Request& req, Response& res, Method next);
  // Whether the request carries a live session (cookie or bearer token).
  bool loggedIn(const Request& req);
  // Asks the logged-in `user` for the current password again before a change that a
  // session alone must not make, under the same guessing limits as a login; `check` names
  // the change in the log ("backup"). The reserved attempt when `password` is right, for
  // the caller to end; nullopt after answering 429 (limited) or 400 (wrong, counted).
  std::optional<GuessLimits::Attempt> confirmPassword(const Request& req, Response& res,
                                                      const store::User& user,
                                                      std::string_view password,
                                                      std::string_view check);
  // Every request passes here before its route: /api/ answers are never cached, a
  // changing request with the session cookie (and any login) must come from the
  // console's own origin, and one that found the database locked answers 503.
  void serveGuarded(const http::Router& router, Request& req, Response& res);
  // Whether a changing request was sent by the console's own pages (http/origin_check.h),
  // here or behind the tunnel.
  bool fromConsole(const Request& req);
  // The remote-panel hostname while the remote panel is on, else "".
  std::string remotePanelHostname();
  RequestSource sourceOf(const Request& req) { return SourceOf(req, remotePanelHostname()); }

  // Accounts (auth_handlers.cpp).
  void handleHealth(Request& req, Response& res);
  void handleLogin(Request& req, Response& res);
  void handleLogout(Request& req, Response& res);
  void handleMe(Request& req, Response& res);
  void handleAccount(Request& req, Response& res);

  // Second factor (totp_handlers.cpp, second_factor.cpp).
  void handleTotp(Request& req, Response& res);
  void handleTotpEnroll(Request& req, Response& res);
  void handleTotpConfirm(Request& req, Response& res);
  void handleTotpDisable(Request& req, Response& res);
  // Whether `code`, a six-digit code or an unused recovery code, passes the user's live
  // second factor; a code that passes is used up. False for a wrong, replayed or spent
  // code; an error only when the store fails.
  [[nodiscard]] Result<bool> checkSecondFactor(const store::TotpRecord& totp,
                                               std::string_view code);
  enum class LoginFactor { kPassed, kMissing, kWrong };
  // The second-factor step of a login whose password was right: kPassed when the user
  // has no live factor or `code` passes it, kMissing when a code is needed but none was
  // given, kWrong otherwise.
  [[nodiscard]] Result<LoginFactor> loginSecondFactor(int64_t user_id, std::string_view code);
  struct RecoveryCodeSet {
    std::vector<std::string> codes;   // shown to the operator once
    std::vector<std::string> hashes;  // what the store keeps
  };
  // Eight new recovery codes of the form "xxxx-xxxx" with their bcrypt hashes.
  [[nodiscard]] static Result<RecoveryCodeSet> newRecoveryCodes();

  // Backup download (backup_handlers.cpp).
  void handleBackup(Request& req, Response& res);

  // Credential and overview (credential_handlers.cpp).
  void handleCredential(Request& req, Response& res);
  void saveCredential(Request& req, Response& res);
  void handleOverview(Request& req, Response& res);
  // Domains (domain_handlers.cpp).
  void handleDomains(Request& req, Response& res);
  void bindDomain(Request& req, Response& res);
  // GET /api/domains/lookup?name=: the zone a pasted URL or hostname belongs to, and
  // whether the panel and the account have it (publish/domain_lookup.h).
  void lookUpDomain(Request& req, Response& res);
  void unbindDomain(Request& req, Response& res);
  // POST /api/domains/{id}/refresh: the zone's status, name servers and records.
  void handleDomainRefresh(Request& req, Response& res);
  // GET /api/domains/{id}: the stored domain, brought up to date from Cloudflare.
  void handleDomainDetail(Request& req, Response& res);
  // The domain named by the path's {id}; nullopt after answering 400, 404 or 500.
  std::optional<store::Domain> domainFromPath(const Request& req, Response& res);

  // Mappings (mapping_handlers.cpp); what publishing does is publish::Publisher's.
  void handleMappings(Request& req, Response& res);
  void createMapping(Request& req, Response& res);
  void handleMapping(Request& req, Response& res);
  void handleMappingEdit(Request& req, Response& res);
  void deleteMapping(Request& req, Response& res);
  void handleMappingPurge(Request& req, Response& res);
  void handleMappingDiagnosis(Request& req, Response& res);
  // The mapping named by the path's {id}; nullopt after answering 400, 404 or 500.
  std::optional<store::Mapping> mappingFromPath(const Request& req, Response& res);
  // Local connector: GET /api/tunnel and its install, start and stop (connector_handlers.cpp).
  void handleTunnel(Request& req, Response& res);
  void handleTunnelInstall(Request& req, Response& res);
  void handleTunnelStart(Request& req, Response& res);
  void handleTunnelStop(Request& req, Response& res);
  // Waits `wait`, then answers the status view with "ok" and `message`.
  void answerTunnelAction(Response& res, std::chrono::milliseconds wait,
                          const std::string& message);
  struct TunnelSnapshot {
    std::string token;  // the default tunnel's connector token, "" when none
    std::optional<store::Tunnel> record;
    std::optional<cf::Tunnel> remote;
    int connector_count = 0;
  };
  // The default tunnel as the store and Cloudflare see it; fails only when no client can
  // be built or the store cannot be read. Stores a token it had to fetch.
  [[nodiscard]] Result<TunnelSnapshot> tunnelSnapshot();
  // The default tunnel's token, creating the tunnel when there is none.
  [[nodiscard]] Result<std::string> ensureTunnelToken();
  // The status view of GET /api/tunnel.
  OrderedJson tunnelView();
  // Writes the auto-start flag when it differs; failures ignored.
  void setTunnelAutostart(bool on);

  // The account's tunnels: GET /api/tunnels, rename and delete (tunnels_handlers.cpp).
  void handleTunnels(Request& req, Response& res);
  void renameTunnelManaged(Request& req, Response& res);
  void deleteTunnelManaged(Request& req, Response& res);
  // The path's {id} when it has the shape of a tunnel id; nullopt after answering 400.
  std::optional<std::string> tunnelIDFromPath(const Request& req, Response& res);
  // Adds or updates the store's rows from the account's tunnels; never removes one.
  [[nodiscard]] Status refreshTunnelsFromCloud();
  // Stores a Cloudflare tunnel with its freshly fetched token; a failed fetch keeps the
  // stored token.
  [[nodiscard]] Status saveCloudTunnel(cf::Client& client, const cf::Tunnel& tunnel);
  // The refreshed tunnel list with each tunnel's state on Cloudflare; never fails.
  OrderedJson tunnelsManagedView();

  // Remote panel (remote_panel_handlers.cpp).
  void handleRemotePanel(Request& req, Response& res);
  void switchRemotePanel(Request& req, Response& res);
  // Unpublishes every remote-panel mapping but the one with `keep_id`; failures ignored.
  void unpublishPanelRemoteMappings(int64_t keep_id);

  // Sync from Cloudflare (sync_handlers.cpp).
  void handleSync(Request& req, Response& res);
  // Imports zones, tunnels, ingress rules and tunnel CNAMEs; the answer object.
  [[nodiscard]] Result<Json> syncFromCloudflare();
  // Stores a tunnel's ingress rules as mappings; how many, or the first store failure.
  [[nodiscard]] Result<int64_t> importIngressRules(cf::Client& client, const std::string& tunnel_id,
                                                   const std::string& remote_host);
  // Placeholder mappings for tunnel CNAME records of unknown hosts; how many were made.
  int64_t importTunnelCNAMEs(cf::Client& client);

  // Service health, drift and diagnosis (insight_handlers.cpp, insight_gathering.cpp).
  void handleInsightServices(Request& req, Response& res);
  void handleInsightDrift(Request& req, Response& res);
  void handleInsightDriftRepair(Request& req, Response& res);
  void handleMappingDiagnose(Response& res, const store::Mapping& mapping);
  // The enabled mappings' services, for the health checker.
  [[nodiscard]] Result<std::vector<insight::HealthTarget>> healthTargets();
  // Differences between the store and Cloudflare; parts that could not be read are
  // listed as unchecked. Never fails.
  insight::DriftReport findDrift();
  // Makes Cloudflare match the store for the chosen items of a fresh report.
  insight::DriftRepairOutcome repairDrift(const insight::DriftSelection& selection);
  // Rewrites or deletes the CNAME record of one drift item.
  [[nodiscard]] Status repairDNSDrift(cf::Client& client, const insight::DriftItem& item);
  // The ordered checks of one mapping's path from a visitor to its service.
  OrderedJson diagnoseMapping(const store::Mapping& mapping);

  // Cache settings and purge (cache_handlers.cpp).
  void handleCache(Request& req, Response& res);
  void saveCacheSettings(Request& req, Response& res);
  void handleCachePurge(Request& req, Response& res);

  // This API's description as JSON, built into the executable (openapi_handlers.cpp).
  void handleOpenAPI(Request& req, Response& res);

  store::Store& store_;
  auth::Manager& auth_;
  connector::Manager& connector_;
  const http::FileTree& web_fs_;
  const ServerOptions options_;
  GuessLimits guesses_;
  MappingListCache mapping_list_{store_};
  publish::Publisher publisher_{store_};
  std::mutex tunnel_mu_;  // held for the whole of the connector auto-start
  // Held for a whole sync and a whole remote-panel switch: imports run one at a time and
  // always see the remote-panel hostname that the mappings carry.
  std::mutex import_mu_;
  // Held for a whole drift repair: two repairs never write the same record twice.
  std::mutex repair_mu_;
  insight::HealthMonitor health_;
  // Last, so it is joined before anything it uses goes away.
  std::jthread autostart_;
};

}  // namespace qv::api
