// Importing mappings: the dry run that says what an import would do, and the import.
//
// Each hostname gets one action: "create" (not stored yet), "change" (stored with another
// service, state, proxying, tunnel or options), "same" (stored as asked: left alone) or "refuse",
// with the reason. Refusals are per row and the other rows go on: a configuration moved
// from another machine often names domains not bound here yet, and the operator binds them
// and imports the same file again (rows already in place are then left alone). A file that
// cannot be read, or whose version is not this panel's, is refused as a whole.
//
// A row of a document may carry the login in front of its hostname ("protection"); it is
// compared with the stored one like the other fields, and an import never takes a login
// away (a row without one leaves the stored login as it is).
//
// Applying stores every created and changed row in one store transaction (all or none),
// puts each row's login in front of its hostname, then publishes them the way a mapping
// change does (DNS records, then one ingress upload per tunnel); a record that cannot be
// written is reported on its row, its mapping stays stored and saving it again retries.
// A mapping that was not served before and whose login cannot be made is stored switched
// off, so that it is never served without it. One import runs at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "portable/document.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::portable {

inline constexpr char kActionCreate[] = "create";
inline constexpr char kActionChange[] = "change";
inline constexpr char kActionSame[] = "same";
inline constexpr char kActionRefuse[] = "refuse";

struct PlanRow {
  ImportRow row;                     // hostname and service in their checked form
  std::string action;                // one of the kAction constants
  std::string reason;                // why refused
  std::vector<std::string> changes;  // the fields a change rewrites
  store::Mapping mapping;            // what would be stored (create and change)
  std::string publish_error;         // after applying: the step that failed
  std::string former_tunnel_id;      // of the stored mapping a change rewrites
  bool served_before = false;        // the stored mapping a change rewrites was enabled
  bool protect = false;              // the row's login is to be made or changed
};

// An alert webhook of the document, matched with a stored one by its name: "create",
// "change" (another preset, URL, values or events), "same", or "refuse" when the document
// was exported without its URL or the webhook does not pass the checks of the API.
struct WebhookPlan {
  store::AlertWebhook hook;  // as it would be stored (with the stored id for a change)
  std::string action;
  std::string reason;
};

// A domain's cache settings of the document, matched with the bound domain of that name:
// "create" (none kept for the zone yet), "change", "same", or "refuse" (the domain is not
// bound here). Applied at Cloudflare and stored the way the cache page saves them, once
// the mappings are stored.
struct CachePlan {
  store::CacheSettings settings;  // with the bound domain's zone id
  std::string action;
  std::string reason;
  std::vector<std::string> changes;
  std::string publish_error;  // after applying: what Cloudflare refused
};

struct ImportReport {
  std::string format;
  bool applied = false;
  std::vector<PlanRow> rows;
  std::string publish_error;  // after applying: why the ingress upload failed, if it did
  std::vector<WebhookPlan> webhooks;
  std::vector<CachePlan> cache;
};

// {"format", "applied", "counts": {action: n}, "rows": [{"hostname", "service", "action",
// "protected"?, "reason"?, "changes"?, "publish_error"?}], "webhooks": [{"name", "action",
// "reason"?}], "cache": [{"domain", "mode", "action", "reason"?, "changes"?,
// "publish_error"?}], "publish_error"?} in the order of the file; "protected" is true on
// a row that carries a login; counts are of the mapping rows. In the panel's JSON text.
std::string ReportText(const ImportReport& report);

class Importer {
 public:
  // Both must outlive this.
  Importer(store::Store& store, publish::Publisher& publisher)
      : store_(store), publisher_(publisher) {}
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // The dry run: what Apply would do with `source` now. Fails only when the store cannot
  // be read.
  [[nodiscard]] Result<ImportReport> Plan(const ImportSource& source);
  // Plans again and applies the plan. Fails, with nothing stored, when the tunnels cannot
  // be resolved or the store transaction fails; kBusy while another import runs.
  [[nodiscard]] Result<ImportReport> Apply(const ImportSource& source);

 private:
  // Makes the login of each of `writes` (stored under `ids`) that asks for one; a mapping
  // not served before whose login failed is stored switched off. Fails when the store does.
  [[nodiscard]] Status ProtectFirst(const std::vector<PlanRow*>& writes,
                                    const std::vector<int64_t>& ids);
  // Saves each created or changed cache setting at Cloudflare and in the store; a failure
  // is said on its row.
  void SaveCache(std::vector<CachePlan>& plans);

  store::Store& store_;
  publish::Publisher& publisher_;
  std::mutex apply_mu_;  // held by the one import being applied
};

}  // namespace qv::portable
