/*
 * Runs the two command-line jobs that write the configuration out as a document and read one back
 * in. Both go through OpenExisting for the store and end through RefuseJob on failure, so a reason
 * goes to the log while results go to `out`. An import parses its file first, then opens the
 * store, and either plans and prints or takes the directory lock, applies and prints. PrintReport
 * serves both outcomes, since a plan and an applied import share one report type.
 */
#include "maintenance/portable.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/file.h"
#include "core/log.h"
#include "portable/document_json.h"
#include "portable/importer.h"
#include "publish/publisher.h"
#include "store/data_dir_lock.h"
#include "store/store.h"

namespace qv::maintenance {

namespace {

// Returns the exit status 1 so that a caller can log and leave in one statement.
int RefuseJob(std::string_view job, std::string_view why) {
  Log("{}: {}", job, why);
  return 1;
}

// The store of an existing data directory: opening would create an empty one, and a
// mistyped -data must not pass silently.
Result<std::unique_ptr<store::Store>> OpenExisting(const std::string& data_dir) {
  const std::string db_path = data_dir + "/quorvane.db";
  std::error_code ec;
  // With `ec` passed the check does not throw: a path that cannot be examined gives false and is
  // refused like a missing one.
  if (!std::filesystem::is_regular_file(db_path, ec)) return Fail("no database at " + db_path);
  return store::Store::Open(data_dir);
}

void PrintReport(const portable::ImportReport& report, std::ostream& out) {
  std::map<std::string, int> counts;
  for (const portable::PlanRow& p : report.rows) {
    // Only hostname rows are counted; webhook and cache lines are printed below but stay out of
    // the totals.
    ++counts[p.action];
    out << fmt::format("{:<7} {}", p.action, p.row.hostname);
    if (!p.row.service.empty()) out << " -> " << p.row.service;
    if (!p.changes.empty()) out << " (" << fmt::format("{}", fmt::join(p.changes, ", ")) << ")";
    if (!p.reason.empty()) out << ": " << p.reason;
    if (!p.publish_error.empty()) out << " [not published: " << p.publish_error << "]";
    out << "\n";
  }
  for (const portable::WebhookPlan& w : report.webhooks) {
    out << fmt::format("{:<7} alert webhook {}", w.action, w.hook.name);
    if (!w.reason.empty()) out << ": " << w.reason;
    out << "\n";
  }
  for (const portable::CachePlan& c : report.cache) {
    out << fmt::format("{:<7} cache of {} ({})", c.action, c.settings.domain_name, c.settings.mode);
    if (!c.reason.empty()) out << ": " << c.reason;
    if (!c.publish_error.empty()) out << " [not saved: " << c.publish_error << "]";
    out << "\n";
  }
  // Indexing the map gives 0 for an action no row had: three creates and one same print "3 to
  // create, 0 to change, 1 left alone, 0 refused".
  out << fmt::format("{}: {} to create, {} to change, {} left alone, {} refused\n", report.format,
                     counts[portable::kActionCreate], counts[portable::kActionChange],
                     counts[portable::kActionSame], counts[portable::kActionRefuse]);
  if (!report.publish_error.empty()) out << "publishing failed: " << report.publish_error << "\n";
}

}  // namespace

int ExportConfiguration(const config::Config& cfg, std::ostream& out) {
  auto store = OpenExisting(cfg.data_dir);
  if (!store) return RefuseJob("export", store.error().text());
  auto document = portable::ExportDocument(**store, false);
  if (!document) return RefuseJob("export", document.error().text());
  const std::string text = document->dump(2) + "\n";
  // Returns without the closing message, so that `out` carries nothing but the document.
  if (cfg.export_file == "-") {
    out << text;
    return 0;
  }
  const std::string file = config::AbsolutePath(cfg.export_file);
  std::ofstream written(file, std::ios::binary | std::ios::trunc);
  written << text;
  // Closing flushes the buffer, so the test after it also catches a late write error such as a
  // full disk; a failed open ends there too.
  written.close();
  if (!written) return RefuseJob("export", "cannot write " + file);
  out << "exported the configuration of " << cfg.data_dir << " to " << file << "\n";
  return 0;
}

int ImportConfiguration(const config::Config& cfg, std::ostream& out) {
  const std::string file = config::AbsolutePath(cfg.import_file);
  auto text = ReadWholeFile(file);
  if (!text) return RefuseJob("import", "cannot read " + file);
  auto source = portable::ReadImportText(*text);
  if (!source) return RefuseJob("import", source.error().text());
  auto store = OpenExisting(cfg.data_dir);
  if (!store) return RefuseJob("import", store.error().text());
  publish::Publisher publisher(**store);
  portable::Importer importer(**store, publisher);
  // The dry run returns before the lock is requested, which is why it works beside a running
  // panel.
  if (!cfg.confirm) {
    auto plan = importer.Plan(*source);
    if (!plan) return RefuseJob("import", plan.error().text());
    PrintReport(*plan, out);
    out << "nothing changed; run again with -confirm to apply\n";
    return 0;
  }
  auto lock = store::DataDirLock::Acquire(cfg.data_dir);
  if (!lock) return RefuseJob("import", lock.error().text());
  // An error above means the lock could not be tried; an empty value means another process holds
  // it. Once taken, it is held until this function returns.
  if (!lock->has_value()) {
    return RefuseJob("import",
                     "a panel is running on " + cfg.data_dir +
                         ": stop it first, or import through the console (POST /api/import)");
  }
  auto applied = importer.Apply(*source);
  if (!applied) return RefuseJob("import", applied.error().text());
  PrintReport(*applied, out);
  out << "applied\n";
  // A report-wide publishing failure gives 1 even though "applied" was printed.
  return applied->publish_error.empty() ? 0 : 1;
}

}  // namespace qv::maintenance
