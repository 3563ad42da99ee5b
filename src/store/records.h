// The records the store keeps. Their JSON forms are in store/record_json.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::store {

// Panel-wide settings, the kv document "settings".
struct Settings {
  std::string session_secret;
  bool remote_panel_enabled = false;
  std::string remote_panel_hostname;
  std::string default_tunnel_id;
  std::string panel_listen_port;  // reserved: carried through unchanged
  bool tunnel_autostart = false;
};

// Docker discovery, the kv document "docker". Off until the operator turns it on.
struct DockerSettings {
  bool enabled = false;
  std::string socket_path = "/var/run/docker.sock";
  std::string on_stop = "delete";  // what a stopped container's mapping gets: or "disable"
  bool operator==(const DockerSettings&) const = default;
};

// The Cloudflare credential, the kv document "credential".
struct Credential {
  std::string api_token;
  std::string account_id;
  std::string verified_at;  // left out of the document when empty
  std::string updated_at;   // left out of the document when empty
};

struct User {
  int64_t id = 0;
  std::string username;
  std::string password_hash;
  bool must_change_password = false;
  SysSeconds updated_at{};  // the epoch when the stored text does not parse
};

// A user's second factor: a pending enrolment until `enabled`, then the live secret.
struct TotpRecord {
  int64_t user_id = 0;
  std::string secret;  // Base32, as the authenticator app holds it
  bool enabled = false;
  int64_t last_step = 0;  // the newest time step whose code was accepted; older ones never are
};

// One unused recovery code of the second factor, kept only as its bcrypt hash.
struct RecoveryCode {
  int64_t id = 0;
  std::string hash;
};

// One background check of a mapping's service, as the history counts it.
struct HealthSample {
  int64_t mapping_id = 0;
  SysSeconds checked_at{};
  bool up = false;    // something answered
  bool down = false;  // nothing answered (neither: the check could not tell)
  std::optional<int> latency_ms;
};

// The checks of one mapping within one five-minute span (kHealthBucketSeconds), from
// `start` on.
struct HealthBucket {
  int64_t mapping_id = 0;
  SysSeconds start{};
  int64_t up = 0;
  int64_t down = 0;
  int64_t unknown = 0;
  std::optional<int64_t> slowest_ms;  // the slowest answer or failure timed in the span
};

inline constexpr int64_t kHealthBucketSeconds = 300;
// Buckets older than this are pruned.
inline constexpr std::chrono::hours kHealthHistoryKept{24 * 7};

struct SessionRow {
  std::string token;
  int64_t user_id = 0;
  std::string username;
  SysSeconds expires_at{};  // the epoch (long expired) when the stored text does not parse
};

struct Domain {
  int64_t id = 0;
  std::string name;
  std::string zone_id;
  std::string status;
  std::string name_servers = "[]";  // JSON text, see NameServersJSON
  std::string created_at;
};

struct Tunnel {
  std::string id;
  std::string name;
  std::string token;  // left out of JSON when empty
  std::string created_at;
};

inline constexpr char kKindMapping[] = "mapping";
inline constexpr char kKindPanelRemote[] = "panel_remote";
// Published because a running container's labels asked for it (docker/discovery.h).
inline constexpr char kKindDocker[] = "docker";

struct Mapping {
  int64_t id = 0;
  std::string hostname;
  std::string service;
  bool enabled = false;
  bool proxied = false;
  int64_t domain_id = 0;
  std::string tunnel_id;
  std::string dns_record_id;
  std::string kind;
  std::string created_at;
  std::string updated_at;
};

// A login in front of one mapping's hostname: the Cloudflare Access application and the
// reusable policy the panel made for it, and the people the policy lets in.
struct Protection {
  int64_t mapping_id = 0;
  std::string app_id;
  std::string policy_id;
  std::vector<std::string> emails;   // whole addresses, lower case
  std::vector<std::string> domains;  // whole mail domains, lower case
  std::string session_duration;      // as Cloudflare takes it, e.g. "24h"
  std::string updated_at;
};

// The notification policy the panel keeps at Cloudflare for the health of its tunnels, and
// the webhook destination it made for it (empty when the policy mails only). The kv
// document "cloudflare_alert"; what the policy says is read from Cloudflare.
struct CloudAlert {
  std::string policy_id;
  std::string webhook_id;
  std::string updated_at;
};

struct CacheSettings {
  std::string zone_id;
  std::string domain_name;
  std::string mode;
  int64_t edge_ttl_hours = 0;
  bool dev_mode = false;
};

inline constexpr char kScopeRead[] = "read";  // GET and HEAD only
inline constexpr char kScopeFull[] = "full";

// A token a script presents as "Authorization: Bearer"; only its SHA-256 digest is kept.
struct ApiToken {
  int64_t id = 0;
  int64_t user_id = 0;
  std::string name;  // unique among the tokens kept
  std::string scope;  // kScopeRead or kScopeFull
  std::string token_hash;
  std::string created_at;
  std::string expires_at;    // "" when it never expires
  std::string last_used_at;  // "" before its first use
};

// One change asked of the API, kept by the audit log. Never a body: names only.
struct AuditEntry {
  int64_t id = 0;
  std::string at;
  std::string actor;    // the user name, "token:<name>", or "" when nobody was recognised
  std::string address;  // where the request came from, as the guessing limits see it
  std::string method;
  std::string route;  // the route's pattern, "/api/mappings/{id}"
  std::string kind;   // what the route changes: the segment after "/api/" ("mappings")
  std::string object_id;
  std::string object_name;
  int64_t status = 0;  // the answer's HTTP status
};

// Which entries of the audit log to read: empty texts do not filter; `from` and `to` are
// timestamps in the stored form (from inclusive, to exclusive). Newest first.
struct AuditQuery {
  std::string kind;
  std::string actor;
  std::string from;
  std::string to;
  std::optional<bool> succeeded;  // status below 400, or 400 and above
  int64_t offset = 0;
  int64_t limit = 50;
};

struct AuditPage {
  std::vector<AuditEntry> entries;
  int64_t total = 0;  // of the entries that match, over all pages
};

// One mapping as an import brings it: the row, and the connector's originRequest options
// for its hostname as JSON text of an object ("" when it has none), kept as they came.
struct MappingImport {
  Mapping mapping;
  std::string origin_request;
};

// A webhook the panel posts its own alerts to. The URL often carries a secret (a bot
// token, a signed path) and is kept as given, like the Cloudflare token; answers show it
// masked only.
struct AlertWebhook {
  int64_t id = 0;
  std::string name;
  std::string preset;  // the payload's shape: "generic", "ntfy", "slack" ...
  std::string url;
  std::string params;               // a JSON object of the preset's extra values
  std::vector<std::string> events;  // the alert kinds it receives
  std::string created_at;
  // The last delivery: when, the answer's HTTP status (0: none arrived) and the failure
  // ("" when it succeeded); all empty before the first.
  std::string last_at;
  int64_t last_status = 0;
  std::string last_error;
};

// Display form of an API token: first 4 bytes, "…", last 4 bytes; "****" for 8 or fewer.
std::string MaskToken(std::string_view token);
// A name-server list as stored in domains.name_servers; nullopt (absent) gives "null".
std::string NameServersJSON(const std::optional<std::vector<std::string>>& list);
// The stored text back as a list: "null" gives nullopt, anything malformed an empty list.
std::optional<std::vector<std::string>> ParseNameServers(std::string_view text);

}  // namespace qv::store
