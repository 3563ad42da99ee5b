// Importing mappings: the dry run that says what an import would do, and the import.
//
// Each hostname gets one action: "create" (not stored yet), "change" (stored with another
// service, state, proxying, tunnel or options), "same" (stored as asked: left alone) or "refuse",
// with the reason. Refusals are per row and the other rows go on: a configuration moved
// from another machine often names domains not bound here yet, and the operator binds them
// and imports the same file again (rows already in place are then left alone). A file that
// cannot be read, or whose version is not this panel's, is refused as a whole.
//
// Applying stores every created and changed row in one store transaction (all or none),
// then publishes them the way a mapping change does (DNS records, then one ingress upload
// per tunnel); a record that cannot be written is reported on its row, its mapping stays
// stored and saving it again retries. One import runs at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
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
};

struct ImportReport {
  std::string format;
  bool applied = false;
  std::vector<PlanRow> rows;
  std::string publish_error;  // after applying: why the ingress upload failed, if it did
};

// {"format", "applied", "counts": {action: n}, "rows": [{"hostname", "service", "action",
// "reason"?, "changes"?, "publish_error"?}], "publish_error"?} in the order of the file.
Json ReportJson(const ImportReport& report);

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
  store::Store& store_;
  publish::Publisher& publisher_;
  std::mutex apply_mu_;  // held by the one import being applied
};

}  // namespace qv::portable
