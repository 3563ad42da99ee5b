// A small typed client for the Cloudflare v4 REST API.
//
// A Client lives for one panel request: it is built from the stored
// credential, used by one thread at a time and dropped. Nothing is cached
// between calls and nothing is retried; the only state that changes is the
// account id that EnsureAccountID may fill in. Separate clients are
// independent; only the transport's connection pool below them is shared.
//
// Ids go into request paths only when they have the form Cloudflare issues
// (cf/ids.h); any other id fails before a request with "无效隧道 ID",
// "无效 Zone ID", "无效 Account ID" or "无效 DNS 记录 ID".
//
// Every failure is an Error whose text the operator sees:
//   - transport failures keep the transport's own text;
//   - a body that is no envelope: "云端接口异常 (<status>): <body cut to 200 bytes>…";
//   - success false with errors: "云端错误: <first error's message>";
//   - success false without errors: "云端请求失败 (<status>)";
//   - a result that does not fit its object: the JSON decoder's text.
// The HTTP status is not looked at when the envelope says success. A refusal with 403 (the
// token lacks a permission) is also of the kind ErrorKind::kNotPermitted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cf/analytics.h"
#include "cf/types.h"
#include "core/error.h"

namespace qv::cf {

// Cloudflare's fixed domain for tunnel CNAME targets.
inline constexpr std::string_view kTunnelCNAMESuffix = "cfargotunnel.com";

class Client {
 public:
  // Trims both arguments. The API base comes from QUORV_CF_API_BASE (scheme
  // and host; default "https://api.cloudflare.com"), read now; "/client/v4"
  // is appended. Never fails.
  Client(std::string_view token, std::string_view account_id);

  static Client New(std::string_view token, std::string_view account_id) {
    return Client(token, account_id);
  }

  // The current account id; empty until given or discovered.
  const std::string& AccountID() const { return account_id_; }

  // --- Accounts and token (client.cpp) ---

  // Verifies the token at GET /user/tokens/verify. When the service refuses
  // it there and an account id is known (given, or the first of
  // ListAccounts), verifies at GET /accounts/{id}/tokens/verify, where
  // account-owned tokens are checked. When both refuse, the first refusal is
  // returned. The returned status word is not judged.
  [[nodiscard]] Result<TokenStatus> VerifyToken();

  // The first 50 accounts the token sees, in the service's order.
  [[nodiscard]] Result<std::vector<Account>> ListAccounts();

  // Succeeds at once when an account id is set. Otherwise lists the
  // accounts and takes the first: fails with "自动获取 Account ID 失败: <cause>"
  // or "Token 下未找到可用 Account，请手动填写 Account ID".
  [[nodiscard]] Status EnsureAccountID();

  // --- Zones, DNS records, settings, purge (zones.cpp) ---

  // Searches the lower-cased, trimmed name; fails with the NotFound kind and
  // "云端未找到域名 <name>（尚未加入该账户，或 Token 缺少读取权限）" when no
  // zone of exactly that name (any letter case) comes back.
  [[nodiscard]] Result<Zone> FindZoneByName(std::string_view name);
  [[nodiscard]] Result<Zone> GetZone(std::string_view zone_id);
  // Pages of 50, at most 40 pages (2,000 zones); filtered by the account id
  // when the client has one.
  [[nodiscard]] Result<std::vector<Zone>> ListZones();
  // Creates a full zone in the client's account (discovered when missing).
  [[nodiscard]] Result<Zone> CreateZone(std::string_view name);

  // Pages of 100, at most 20 pages (2,000 records).
  [[nodiscard]] Result<std::vector<DNSRecord>> ListDNS(std::string_view zone_id);
  // The first record of that exact name and type, or none.
  [[nodiscard]] Result<std::optional<DNSRecord>> FindDNSByName(std::string_view zone_id,
                                                               std::string_view name,
                                                               std::string_view type);
  // Send type, name, content, proxied and ttl (0 is sent as 1).
  [[nodiscard]] Result<DNSRecord> CreateDNS(std::string_view zone_id, const DNSRecord& record);
  [[nodiscard]] Result<DNSRecord> UpdateDNS(std::string_view zone_id, std::string_view record_id,
                                            const DNSRecord& record);
  [[nodiscard]] Status DeleteDNS(std::string_view zone_id, std::string_view record_id);

  [[nodiscard]] Status SetDevelopmentMode(std::string_view zone_id, bool on);
  [[nodiscard]] Status SetBrowserCacheTTL(std::string_view zone_id, int seconds);
  // Sends the request as it is; the caller checks that it asks for something.
  [[nodiscard]] Status PurgeCache(std::string_view zone_id, const PurgeRequest& request);

  // --- Tunnels (tunnels.cpp); all but UpsertTunnelHostname need the account ---

  // Every tunnel that is not deleted, following the service's pages.
  [[nodiscard]] Result<std::vector<Tunnel>> ListTunnels();
  [[nodiscard]] Result<Tunnel> GetTunnel(std::string_view tunnel_id);
  [[nodiscard]] Result<std::vector<TunnelClient>> ListTunnelConnections(std::string_view tunnel_id);
  // A remotely managed tunnel (config_src "cloudflare"); no secret is sent.
  [[nodiscard]] Result<Tunnel> CreateTunnel(std::string_view name);
  [[nodiscard]] Status DeleteTunnel(std::string_view tunnel_id);
  // Fails with "隧道 ID 与名称不能为空" when the id or the trimmed name is empty
  // (after the account check).
  [[nodiscard]] Result<Tunnel> UpdateTunnelName(std::string_view tunnel_id, std::string_view name);
  // The token with which the connector runs the tunnel.
  [[nodiscard]] Result<std::string> GetTunnelToken(std::string_view tunnel_id);
  // The ingress list is empty, never missing; tunnel_id defaults to the
  // requested id.
  [[nodiscard]] Result<TunnelConfiguration> GetTunnelConfig(std::string_view tunnel_id);
  // Uploads the whole list. Appends {"service": "http_status:404"} when no
  // rule has an empty host name and a service; never reorders.
  [[nodiscard]] Status PutTunnelConfig(std::string_view tunnel_id, std::vector<IngressRule> rules);
  // Points `hostname` at the tunnel with a CNAME record (ttl 1): updates the
  // existing CNAME of that name, or creates one. Returns the written record.
  [[nodiscard]] Result<DNSRecord> UpsertTunnelHostname(std::string_view zone_id,
                                                       std::string_view hostname,
                                                       std::string_view tunnel_id, bool proxied);

  // --- Traffic analytics (analytics.cpp): POST /graphql, not the REST envelope ---

  // The zone's limits for per-hostname traffic (the Settings node).
  [[nodiscard]] AnalyticsResult<AnalyticsLimits> AnalyticsLimitsOf(std::string_view zone_id);
  // One request for every host and window of `query`; the rows of all windows. Fails
  // as a whole when any window fails, as the service does. The error texts say which
  // fault it was: "Cloudflare 流量统计查询过于频繁，已被限流：…", "请求的时间范围早于…",
  // "API Token 无权读取流量统计：…", "该域名的套餐不提供…", "读取流量统计失败：…" or
  // "流量统计接口应答异常 (<status>): <body cut to 200 bytes>".
  [[nodiscard]] AnalyticsResult<std::vector<HostTrafficRow>> HostTraffic(
      const HostTrafficQuery& query);

  // --- Cloudflare Access (access.cpp); all need the account ---
  // Ids are checked with CheckAccessID before a request ("无效 Access ID"). A Get, Update or
  // Delete of an object the account no longer has fails with the NotFound kind as well.

  // Every application of the account, whatever its type, in pages of 100.
  [[nodiscard]] Result<std::vector<AccessApp>> ListAccessApps();
  [[nodiscard]] Result<AccessApp> GetAccessApp(std::string_view app_id);
  // Sends the whole application (AccessAppBody); returns it as the service stored it.
  [[nodiscard]] Result<AccessApp> CreateAccessApp(const AccessApp& app);
  [[nodiscard]] Result<AccessApp> UpdateAccessApp(std::string_view app_id, const AccessApp& app);
  [[nodiscard]] Status DeleteAccessApp(std::string_view app_id);

  // Reusable policies, in pages of 100.
  [[nodiscard]] Result<std::vector<AccessPolicy>> ListAccessPolicies();
  [[nodiscard]] Result<AccessPolicy> GetAccessPolicy(std::string_view policy_id);
  [[nodiscard]] Result<AccessPolicy> CreateAccessPolicy(const AccessPolicy& policy);
  [[nodiscard]] Result<AccessPolicy> UpdateAccessPolicy(std::string_view policy_id,
                                                        const AccessPolicy& policy);
  [[nodiscard]] Status DeleteAccessPolicy(std::string_view policy_id);

  [[nodiscard]] Result<std::vector<IdentityProvider>> ListIdentityProviders();
  // Turns on login by a one-time PIN sent by mail: the provider of type "onetimepin".
  [[nodiscard]] Result<IdentityProvider> CreateOneTimePinProvider();

  // --- Notifications (alerting.cpp); all need the account ---
  // Ids are checked with CheckAlertID before a request ("无效通知 ID"). A Get, Update or
  // Delete of an object the account no longer has fails with the NotFound kind as well.
  // A token without the Notifications permission is refused with kNotPermitted.

  // Every notification policy of the account (the service answers them in one page).
  [[nodiscard]] Result<std::vector<AlertPolicy>> ListAlertPolicies();
  [[nodiscard]] Result<AlertPolicy> GetAlertPolicy(std::string_view policy_id);
  // Sends the whole policy (AlertPolicyBody); the service answers only the new id.
  [[nodiscard]] Result<std::string> CreateAlertPolicy(const AlertPolicy& policy);
  [[nodiscard]] Status UpdateAlertPolicy(std::string_view policy_id, const AlertPolicy& policy);
  [[nodiscard]] Status DeleteAlertPolicy(std::string_view policy_id);

  [[nodiscard]] Result<std::vector<WebhookDestination>> ListWebhookDestinations();
  // Registers a webhook destination; `secret`, when not empty, is what Cloudflare sends in
  // the cf-webhook-auth header of each alert. The new id.
  [[nodiscard]] Result<std::string> CreateWebhookDestination(std::string_view name,
                                                             std::string_view url,
                                                             std::string_view secret);
  [[nodiscard]] Status DeleteWebhookDestination(std::string_view webhook_id);

 private:
  // The account guard of every account-scoped operation: EnsureAccountID, then the
  // id's form (it goes into the path), failing with "无效 Account ID".
  [[nodiscard]] Status requireAccount();

  // "/accounts/<account>/cfd_tunnel/<tunnel>" after requireAccount; fails with
  // "无效隧道 ID" when `tunnel_id` is not of a tunnel id's form.
  [[nodiscard]] Result<std::string> tunnelPath(std::string_view tunnel_id);

  // One request (cf/client_call.h): sends `body` as JSON unless it is nullptr (else it
  // points to the JSON document), checks the envelope and decodes its `result` into
  // `out` (left untouched when the result is absent or null, or `out` is nullptr).
  // `refused` is set when the service answered with a well-formed envelope saying
  // success false. The JSON types stay in the private header.
  // `http_status`, when given, receives the answer's HTTP status (0 when none came).
  template <class T, class Body>
  [[nodiscard]] Status call(std::string_view method, std::string_view path, Body body, T* out,
                            bool* refused = nullptr, long* http_status = nullptr);

  // "/accounts/<account>/access/<kind>[/<id>]" after requireAccount and, with an id,
  // CheckAccessID.
  [[nodiscard]] Result<std::string> accessPath(std::string_view kind, std::string_view id = {});
  // "/accounts/<account>/alerting/v3/<kind>[/<id>]" after requireAccount and, with an id,
  // CheckAlertID.
  [[nodiscard]] Result<std::string> alertingPath(std::string_view kind, std::string_view id = {});
  // call() for one Access or notification object: a 404 refusal is also of the NotFound kind.
  template <class T, class Body>
  [[nodiscard]] Status callAccess(std::string_view method, const std::string& path, Body body,
                                  T* out);

  template <class T, class PathOfPage>
  [[nodiscard]] Result<std::vector<T>> listPages(PathOfPage path_of_page, int per_page,
                                                 int last_page);

  std::string token_;
  std::string account_id_;
  std::string api_base_;  // scheme, host and "/client/v4"
};

// tunnel id + "." + kTunnelCNAMESuffix.
std::string TunnelCNAMETarget(std::string_view tunnel_id);

// "healthy" or "degraded" (any case, surrounding space ignored) is online;
// any other status is online exactly when a connection is active.
bool TunnelOnline(std::string_view status, int active_connections);

// Edge connections, over all connectors, that are not pending reconnection.
int CountActiveConnections(const std::vector<TunnelClient>& clients);

// `text` when it is at most `limit` bytes; otherwise its first bytes, at most
// `limit` and not splitting a UTF-8 character, followed by "…".
std::string Truncate(std::string_view text, std::size_t limit);

}  // namespace qv::cf
