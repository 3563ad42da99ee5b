/*
 * Passes the backup file, its path taken through AbsolutePath, to the store and turns the result
 * into exit code 1 with a log line or 0 with a line on out.
 */
#include "maintenance/restore.h"

#include "core/log.h"
#include "store/backup.h"

namespace qv::maintenance {

int Restore(const config::Config& cfg, std::ostream& out) {
  const std::string file = config::AbsolutePath(cfg.restore_file);
  auto restored = store::RestoreDatabase(cfg.data_dir, file);
  if (!restored) {
    Log("restore: {}", restored.error().text());
    return 1;
  }
  out << "restored " << file << " into " << cfg.data_dir << "/" << store::kDatabaseFile;
  if (!restored->empty()) out << "; the previous database is kept as " << *restored;
  out << "\n";
  return 0;
}

}  // namespace qv::maintenance
