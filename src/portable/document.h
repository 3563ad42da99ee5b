// The panel's configuration as one portable document, and what an import brings in.
//
// The export document is versioned: {"format": "quorvane-export", "version": 1,
// "exported_at", "settings", "domains", "tunnels", "mappings", "cache", "alerts"}, every
// list in a fixed order (domains and mappings by name, tunnels by id, cache settings by
// domain, webhooks as made) so two exports of one configuration differ only in their time.
// Secrets (the Cloudflare token, the tunnels' connector tokens, the webhooks' whole URLs)
// are in it only when asked for, under "secrets".
//
// An import reads either such a document or a connector's config.yml. The mappings are
// taken from either (hostname, service, enabled, tunnel, originRequest options) and, from
// a document, the login in front of each: domains are bound against the account, not
// copied, and the rest of the document is there for the record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "publish/protection_rules.h"
#include "store/store.h"

namespace qv::portable {

inline constexpr char kExportFormat[] = "quorvane-export";
inline constexpr int64_t kExportVersion = 1;
inline constexpr char kConnectorConfigFormat[] = "cloudflared-config";

// One mapping an import asks for, as read (hostname and service not yet checked).
struct ImportRow {
  std::string hostname;
  std::string service;
  bool enabled = true;
  std::optional<bool> proxied;  // unset: a new mapping is proxied, a stored one keeps its own
  std::string tunnel_id;        // "" keeps a stored mapping's tunnel, or the default one
  std::string origin_request;   // JSON text of an object, "" when none
  // The login asked for in front of the hostname (not yet checked); unset when the row
  // names none, which leaves a stored mapping's login as it is.
  std::optional<publish::ProtectionRules> protection;
  std::string refusal;  // set when the row itself cannot be taken, with why
};

// One alert webhook of a document: as exported, with its whole URL when the document
// carries the secrets ("" otherwise). Not yet checked.
struct WebhookRow {
  store::AlertWebhook hook;
};

// One domain's cache settings of a document, as read (the domain not yet matched with a
// bound one, the zone id of the file not used: the same domain has another zone id in
// another account).
struct CacheRow {
  std::string domain;
  std::string mode;
  int64_t edge_ttl_hours = 0;
  bool dev_mode = false;
};

struct ImportSource {
  std::string format;  // kExportFormat or kConnectorConfigFormat
  std::vector<ImportRow> rows;
  std::vector<WebhookRow> webhooks;
  std::vector<CacheRow> cache;
};

// The export document of `store`'s configuration in the panel's compact JSON text; with
// `secrets` also the tokens. portable/document_json.h has it as a tree.
[[nodiscard]] Result<std::string> ExportDocumentText(store::Store& store, bool secrets);

// Reads an import from a config.yml: its ingress rules but the catch-all one, each with its
// originRequest (the file-wide originRequest under the rule's own). A rule with a path is
// refused on its own row; an unreadable file as a whole.
[[nodiscard]] Result<ImportSource> ReadConnectorConfig(std::string_view text);
// Either, told apart by the text: a JSON object is an export document, anything else a
// config.yml.
[[nodiscard]] Result<ImportSource> ReadImportText(std::string_view text);

// What the body of an import request asks for: the import, and whether to apply it
// (confirm) or only plan it.
struct ImportRequest {
  bool confirm = false;
  ImportSource source;
};
// Reads such a body: a JSON object with "confirm" (a bool, false when absent) and the
// document as text under "document" (a file the console read, either kind), as an object
// there, or the body itself when it is an export document. Fails with kInvalid: the text
// 无效请求 when the body is not such an object, else the reason the import is refused.
[[nodiscard]] Result<ImportRequest> ReadImportBody(std::string_view body);

}  // namespace qv::portable
