// The panel's configuration as one portable document, and what an import brings in.
//
// The export document is versioned: {"format": "quorvane-export", "version": 1,
// "exported_at", "settings", "domains", "tunnels", "mappings", "cache"}, every list in a
// fixed order (domains and mappings by name, tunnels by id, cache settings by domain) so
// two exports of one configuration differ only in their time. Secrets (the Cloudflare
// token, the tunnels' connector tokens) are in it only when asked for, under "secrets".
//
// An import reads either such a document or a connector's config.yml. Only the mappings
// are taken from either (hostname, service, enabled, tunnel, originRequest options):
// domains are bound against the account, not copied, and the rest of the document is
// there for the record and for a future version to restore.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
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
  std::string tunnel_id;       // "" keeps a stored mapping's tunnel, or the default one
  std::string origin_request;  // JSON text of an object, "" when none
  std::string refusal;         // set when the row itself cannot be taken, with why
};

struct ImportSource {
  std::string format;  // kExportFormat or kConnectorConfigFormat
  std::vector<ImportRow> rows;
};

// The export document of `store`'s configuration; with `secrets` also the tokens.
[[nodiscard]] Result<OrderedJson> ExportDocument(store::Store& store, bool secrets);

// Reads an import from a parsed export document. Refuses (kInvalid) another format, a
// version other than kExportVersion (saying whether older or newer) and any malformed part.
[[nodiscard]] Result<ImportSource> ReadExportDocument(const Json& document);
// Reads an import from a config.yml: its ingress rules but the catch-all one, each with its
// originRequest (the file-wide originRequest under the rule's own). A rule with a path is
// refused on its own row; an unreadable file as a whole.
[[nodiscard]] Result<ImportSource> ReadConnectorConfig(std::string_view text);
// Either, told apart by the text: a JSON object is an export document, anything else a
// config.yml.
[[nodiscard]] Result<ImportSource> ReadImportText(std::string_view text);

}  // namespace qv::portable
