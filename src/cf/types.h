// The Cloudflare objects the panel reads and writes.
//
// Decoding is lenient: keys an object does not name are ignored, and missing
// or null keys leave the field empty, false or zero. A key whose value has the
// wrong JSON type fails the decoding.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qv::cf {

struct Account {
  std::string id;
  std::string name;
};

struct TokenStatus {
  std::string id;
  std::string status;
};

struct ZoneAccount {
  std::string id;
  std::string name;
};

struct Zone {
  std::string id;
  std::string name;
  std::string status;  // "active", "pending", "initializing" or "moved"
  std::vector<std::string> name_servers;
  ZoneAccount account;
};

struct DNSRecord {
  std::string id;
  std::string type;
  std::string name;
  std::string content;
  bool proxied = false;
  int ttl = 0;          // 1 means automatic
  std::string comment;  // read when present, never sent
};

// Body of a cache purge; false and empty keys are left out of the JSON.
struct PurgeRequest {
  bool purge_everything = false;
  std::vector<std::string> files;
  std::vector<std::string> prefixes;
  std::vector<std::string> hosts;
};

struct Tunnel {
  std::string id;
  std::string name;
  std::string status;  // "inactive", "degraded", "healthy" or "down"
  std::string account_tag;
  std::string created_at;  // the service's text, not parsed
  // Deprecated by the service; each one's JSON text in the panel's form, passed on as it
  // came, and their number used as a fallback count.
  std::vector<std::string> connections;
};

// One connection of a connector to Cloudflare's edge.
struct TunnelEdgeConn {
  std::string id;
  bool is_pending_reconnect = false;
  std::string colo_name;  // the data centre, e.g. "DFW"
  std::string origin_ip;  // the address the connector reached the edge from
  std::string opened_at;  // the service's text, not parsed
};

// One connector process attached to a tunnel.
struct TunnelClient {
  std::string id;  // the connector id cloudflared generates at its start
  std::string version;
  std::string arch;    // e.g. "linux_amd64"
  std::string run_at;  // when the process started; the service's text, not parsed
  std::vector<TunnelEdgeConn> conns;
};

// The service of the last rule, which catches every host no other rule names: the
// connector answers 404 itself.
inline constexpr char kCatchAllService[] = "http_status:404";

struct IngressRule {
  std::string hostname;  // empty for the catch-all rule
  std::string service;   // "http://127.0.0.1:80" or kCatchAllService
  std::string path;      // never set by the panel
  // The rule's originRequest object as JSON text, sent as it is; empty: none.
  std::string origin_request;
};

struct TunnelConfig {
  std::vector<IngressRule> ingress;
};

struct TunnelConfiguration {
  TunnelConfig config;
  std::string tunnel_id;
  std::int64_t version = 0;
};

// --- Cloudflare Access ---

// One rule of a policy's include, exclude or require list: {"email": {"email": …}},
// {"email_domain": {"domain": …}}, {"everyone": {}} or {"login_method": {"id": …}}. A rule
// of any other type is read with its type name and an empty value.
struct AccessRule {
  std::string type;   // "email", "email_domain", "everyone", "login_method", …
  std::string value;  // the address, domain or provider id; "" for "everyone"
  bool operator==(const AccessRule&) const = default;
};

// A reusable Access policy.
struct AccessPolicy {
  std::string id;
  std::string name;
  std::string decision;  // "allow", "deny", "non_identity" or "bypass"
  std::vector<AccessRule> include;
  std::vector<AccessRule> exclude;
  std::vector<AccessRule> require;
  std::string session_duration;  // "24h", "30m", …
  int app_count = 0;             // the applications that use it (read only)
};

// A policy as an application names it: answers expand it into the whole policy, of
// which only these two keys are read.
struct AccessPolicyLink {
  std::string id;
  int precedence = 0;
  bool operator==(const AccessPolicyLink&) const = default;
};

struct AccessDestination {
  std::string type;  // "public" for a hostname
  std::string uri;   // the hostname (and path) it covers
  bool operator==(const AccessDestination&) const = default;
};

// A self-hosted Access application in front of hostnames.
struct AccessApp {
  std::string id;
  std::string name;
  std::string domain;
  std::string type;  // "self_hosted"
  std::vector<AccessDestination> destinations;
  std::string session_duration;
  std::vector<std::string> allowed_idps;
  bool auto_redirect_to_identity = false;
  bool app_launcher_visible = false;
  std::vector<AccessPolicyLink> policies;
};

// An identity provider of the account's Access ("onetimepin" sends a code by mail).
struct IdentityProvider {
  std::string id;
  std::string name;
  std::string type;
};

// --- Notifications (alerting v3) ---

// Where a notification policy sends its alerts: mail addresses (an address is its own id;
// no destination is registered for it) and webhook destinations by their ids.
struct AlertMechanisms {
  std::vector<std::string> email;
  std::vector<std::string> webhooks;
  bool operator==(const AlertMechanisms&) const = default;
};

// A notification policy: an alert type, its filters and where it goes.
struct AlertPolicy {
  std::string id;
  std::string name;
  std::string description;
  bool enabled = false;
  std::string alert_type;  // "tunnel_health_event", …
  AlertMechanisms mechanisms;
  // Each filter's values, e.g. "tunnel_id" -> tunnel ids. Values that are not strings are
  // not read.
  std::map<std::string, std::vector<std::string>> filters;
  std::string created;   // read only
  std::string modified;  // read only
};

// A webhook destination of the account's notifications. Cloudflare works `type` out of the
// URL and never answers the secret.
struct WebhookDestination {
  std::string id;
  std::string name;
  std::string type;  // "generic", "slack", "discord", … (read only)
  std::string url;
  std::string last_success;  // read only
  std::string last_failure;  // read only
};

}  // namespace qv::cf
