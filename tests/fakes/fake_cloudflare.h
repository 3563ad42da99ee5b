// A fake Cloudflare v4 API for tests: a stateful HTTP server on a free
// 127.0.0.1 port that answers the calls the panel makes the way the service
// does (envelope, result_info paging and per_page limits, error statuses and
// messages), records every request, injects faults per route and counts
// client connections.
//
// Point a client at it with QUORV_CF_API_BASE=<base_url()>. Every method is
// thread-safe: a test may seed and inspect state while a panel process or
// client threads talk to the fake.
//
// Authentication: requests need "Authorization: Bearer <token>" with a token
// added by AddToken (sees every account) or AddAccountToken (an account-owned
// token: refused at /user/tokens/verify, verified at
// /accounts/{id}/tokens/verify, sees its account only). Unknown tokens get
// 401 code 1000 "Invalid API Token"; objects of accounts the token does not
// see get 403 code 10000 "Authentication error", and so do the Access routes for a
// token whose permission for them DenyPermission took away.
//
// Notifications (alerting v3): policies (create answers only the id; the alert type must be
// one the fake offers, webhooks named must be the account's), webhook destinations (201 on
// creation; the secret kept but never answered), the mechanisms' eligibility and the alert
// types, all refused to a token whose kNotificationsPermission was taken away.
//
// Access: self-hosted applications and reusable policies (app_count counted from
// the applications that name a policy; deleting a policy still in use is refused
// with 400, an illustrative code), and identity providers (list; POST makes the
// one-time-PIN provider, one per account).
//
// A test in a few lines:
//
//   qv::fake::FakeCloudflare cf;
//   cf.AddAccount("01a7362d577a6c3019a474fd6f485823", "Demo");
//   cf.AddToken("tok");
//   std::string zone = cf.AddZone("example.com", "01a7362d577a6c3019a474fd6f485823");
//   cf.InjectFault("PUT", "/accounts/*/cfd_tunnel/*/configurations",
//                  qv::fake::Fault::Raw(502, "<html>bad gateway</html>").Times(1));
//   ... run the panel with QUORV_CF_API_BASE=cf.base_url() ...
//   EXPECT_EQ(cf.FindRecord(zone, "app.example.com", "CNAME")->content, "<id>.cfargotunnel.com");
//   EXPECT_EQ(cf.RequestCount("POST", "/zones/*/dns_records"), 1);
//
// Error statuses and the codes and messages of the common failures follow the
// service; the codes of rarer validation failures are illustrative, as the
// service's own clients key on the status and success:false, not the code.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fake {

struct ApiError {
  int code = 0;
  std::string message;
};

struct RecordedRequest {
  std::string method;
  std::string target;  // as sent, e.g. "/client/v4/zones?name=a.com&per_page=5"
  std::string path;    // below "/client/v4", e.g. "/zones"; whole path when outside it
  std::string query;   // raw, without "?"
  std::map<std::string, std::string> params;   // decoded query
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
  // A decoded query parameter, empty when absent.
  std::string Param(const std::string& key) const;
};

// An answer of a test's choosing for matching requests, given before any
// authentication or routing.
struct Fault {
  int status = 0;                       // 0: no answer of its own; the request is served normally
  std::optional<std::string> raw_body;  // sent as it is ("<html>…", "null", "")
  std::string content_type = "application/json";
  std::vector<ApiError> errors;        // without raw_body: success:false and these errors
  std::chrono::milliseconds delay{0};  // waited before answering
  bool drop = false;                   // close the connection without answering
  // Serve the request normally, but close the connection halfway through the body
  // (whose whole length was announced), like an answer cut off in transit.
  bool cut_short = false;
  // With a status: the answer's body goes on for this many bytes (an envelope's start,
  // then blanks), streamed so that the fake never holds it; chunked when `chunked`.
  std::uint64_t huge_bytes = 0;
  bool chunked = false;
  int times = -1;  // requests it applies to; -1 for every one
  int skip = 0;    // matching requests let through before it applies

  static Fault Raw(int status, std::string body, std::string content_type = "text/html");
  static Fault Refuse(int status, int code, std::string message);
  static Fault RefuseWithoutErrors(int status);
  static Fault Delay(std::chrono::milliseconds delay);  // then served normally
  static Fault Drop();
  static Fault CutShort();
  static Fault Huge(std::uint64_t bytes, bool chunked);
  Fault& Times(int n) {
    times = n;
    return *this;
  }
  Fault& After(int n) {
    skip = n;
    return *this;
  }
};

// The permissions a test can take away from a token (DenyPermission), by the names
// Cloudflare gives them.
inline constexpr char kAccessAppsPermission[] = "Access: Apps and Policies Write";
inline constexpr char kAccessIdpPermission[] =
    "Access: Organizations, Identity Providers, and Groups Write";
inline constexpr char kNotificationsPermission[] = "Notifications Write";

struct FakeIdentityProvider {
  std::string id;  // generated when empty
  std::string account_id;
  std::string name;
  std::string type;  // "onetimepin", "github", …
};

struct FakeAccount {
  std::string id;
  std::string name;
};

struct FakeZone {
  std::string id;  // generated when empty
  std::string name;
  std::string account_id;
  std::string status = "active";          // "active", "pending", "initializing", "moved"
  std::vector<std::string> name_servers;  // two generated when empty
  bool development_mode = false;
  int browser_cache_ttl = 14400;
};

struct FakeRecord {
  std::string id;  // generated when empty
  std::string zone_id;
  std::string type;
  std::string name;
  std::string content;
  bool proxied = false;
  int ttl = 1;
  std::string comment;
};

struct FakeEdgeConn {
  std::string id;  // generated when empty
  std::string colo_name = "DFW";
  bool is_pending_reconnect = false;
  std::string origin_ip = "198.51.100.1";
};

struct FakeConnector {
  std::string id;  // generated when empty
  std::string version = "2024.8.2";
  std::string arch = "linux_amd64";
  std::string run_at = "2024-01-01T00:00:00.000000Z";
  std::vector<FakeEdgeConn> conns;
};

struct FakeTunnel {
  std::string id;  // generated when empty
  std::string account_id;
  std::string name;
  std::string config_src = "cloudflare";
  // Empty: derived like the service does ("healthy" with an active
  // connection, "down" after connectors left, "inactive" when never run).
  std::string status;
  std::string token;       // generated when empty
  std::string deleted_at;  // empty while the tunnel exists
  std::string created_at;  // now when empty
  nlohmann::json config;   // null until a configuration is written
  int config_version = 0;
  std::vector<FakeConnector> connectors;
  bool ever_connected = false;
};

// Requests of one host in one hour with one answer status, as the GraphQL analytics
// dataset (httpRequestsAdaptiveGroups) holds them.
struct FakeTrafficBucket {
  std::string host;
  std::chrono::sys_seconds hour{};  // the start of the hour
  int status = 200;
  std::int64_t requests = 0;
  std::int64_t bytes = 0;
  std::string source = "eyeball";  // requestSource: "eyeball" for visitors' requests
};

// A zone's limits for that dataset (the Settings node). The defaults are the values
// Cloudflare documents for its firewall dataset, the only ones published.
struct FakeAnalyticsLimits {
  bool enabled = true;
  std::int64_t max_duration = 259200;    // seconds one node may span
  std::int64_t not_older_than = 2678400;  // seconds back a node may start
  int max_page_size = 10000;
  std::vector<std::string> available_fields = {
      "count", "sum_edgeResponseBytes", "dimensions_datetimeHour",
      "dimensions_clientRequestHTTPHost", "dimensions_edgeResponseStatus"};
};

class FakeCloudflare {
 public:
  FakeCloudflare();  // listens at once
  ~FakeCloudflare();
  FakeCloudflare(const FakeCloudflare&) = delete;
  FakeCloudflare& operator=(const FakeCloudflare&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", the value for QUORV_CF_API_BASE.
  std::string base_url() const;

  // --- Seeding ---
  void AddAccount(std::string id, std::string name);
  void AddToken(std::string token);
  void AddAccountToken(std::string token, std::string account_id);
  // Takes `permission` (kAccessAppsPermission, kAccessIdpPermission or
  // kNotificationsPermission) away from the
  // token: its routes answer 403 code 10000 "Authentication error", reads included.
  void DenyPermission(const std::string& token, std::string permission);
  void AllowPermission(const std::string& token, const std::string& permission);
  // Access objects made behind the panel's back, from a body as the API takes it;
  // each returns the generated id.
  std::string AddAccessPolicy(const std::string& account_id, nlohmann::json body);
  std::string AddAccessApp(const std::string& account_id, nlohmann::json body);
  std::string AddIdentityProvider(FakeIdentityProvider idp);
  // Each Add returns the (possibly generated) id.
  std::string AddZone(FakeZone zone);
  std::string AddZone(std::string name, std::string account_id, std::string status = "active");
  std::string AddRecord(FakeRecord record);
  std::string AddRecord(std::string zone_id, std::string type, std::string name,
                        std::string content, bool proxied = false);
  std::string AddTunnel(FakeTunnel tunnel);
  std::string AddTunnel(std::string account_id, std::string name);
  // Attaches a connector; the tunnel's derived status follows it.
  void AddConnector(std::string_view tunnel_id, FakeConnector connector);
  void ClearConnectors(std::string_view tunnel_id);
  // Stores `config` ({"ingress": [...]}) as if it had been uploaded.
  void SetTunnelConfig(std::string_view tunnel_id, nlohmann::json config);
  // Answers configuration reads with `config` as JSON text, as some
  // deployments of the service do.
  void SetConfigAsString(bool on);

  // Traffic the GraphQL analytics endpoint (POST /graphql) reports for the zone. It
  // answers the Settings node and httpRequestsAdaptiveGroups nodes (any alias) filtered
  // by datetime_geq/datetime_lt, clientRequestHTTPHost(_in) and requestSource, grouped
  // by the dimensions asked for, with the service's errors for a range older than
  // notOlderThan or wider than maxDuration; a zone the token does not see is left out.
  void AddTraffic(std::string_view zone_id, std::vector<FakeTrafficBucket> buckets);
  void SetAnalyticsLimits(std::string_view zone_id, FakeAnalyticsLimits limits);
  // POST /graphql requests about the zone: its data queries, or its Settings queries.
  int AnalyticsQueryCount(std::string_view zone_id, bool settings = false) const;
  // GraphQL error answers (HTTP 200, data null) of Cloudflare's documentation, for
  // InjectFault("POST", "/graphql", ...).
  static Fault GraphQLRateLimited(std::string_view zone_id);
  static Fault GraphQLTooOld();

  // --- State ---
  std::vector<FakeZone> Zones() const;
  std::optional<FakeZone> GetZone(std::string_view zone_id) const;
  std::optional<FakeZone> ZoneByName(std::string_view name) const;
  std::vector<FakeRecord> Records(std::string_view zone_id) const;
  std::optional<FakeRecord> FindRecord(std::string_view zone_id, std::string_view name,
                                       std::string_view type) const;
  std::vector<FakeTunnel> Tunnels() const;  // deleted ones included
  std::optional<FakeTunnel> GetTunnel(std::string_view tunnel_id) const;
  // The ingress list last written for the tunnel (empty when none).
  nlohmann::json TunnelIngress(std::string_view tunnel_id) const;
  // Access objects as GET answers them (applications with their policies expanded,
  // policies with app_count), in the order they were made; nullopt when unknown.
  std::vector<nlohmann::json> AccessApps() const;
  std::optional<nlohmann::json> AccessApp(std::string_view app_id) const;
  std::vector<nlohmann::json> AccessPolicies() const;
  std::optional<nlohmann::json> AccessPolicy(std::string_view policy_id) const;
  std::vector<FakeIdentityProvider> IdentityProviders() const;
  // Changes behind the panel's back: merges `patch` into the application's stored body
  // (JSON merge patch), or deletes it.
  void PatchAccessApp(std::string_view app_id, const nlohmann::json& patch);
  void RemoveAccessApp(std::string_view app_id);
  void RemoveAccessPolicy(std::string_view policy_id);
  // Notification policies as GET answers them, and webhook destinations as the list
  // answers them plus the "secret" they were made with, in the order they were made.
  std::vector<nlohmann::json> AlertPolicies() const;
  std::vector<nlohmann::json> WebhookDestinations() const;
  // Deleted behind the panel's back.
  void RemoveAlertPolicy(std::string_view policy_id);
  void RemoveWebhookDestination(std::string_view webhook_id);
  // Bodies of the purge requests a zone received, oldest first.
  std::vector<nlohmann::json> Purges(std::string_view zone_id) const;

  // --- Request log ---
  // Patterns match RecordedRequest::path in full; "*" stands for any run of
  // characters without "/", "**" for any run at all, and the method "*" for
  // any method.
  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(std::string_view method,
                                        std::string_view path_pattern) const;
  int RequestCount(std::string_view method, std::string_view path_pattern) const;
  void ClearRequests();

  // --- Faults ---
  // The first matching fault that has uses left answers the request.
  void InjectFault(std::string method, std::string path_pattern, Fault fault);
  void ClearFaults();

  // Client connections accepted since the start.
  int ConnectionCount() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::fake
