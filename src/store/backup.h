// Copies of the database: taken from the running store with SQLite's online backup API,
// checked before one is put back in place.
#pragma once

#include <string>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::store {

// The name of the database file in the data directory, and the start of the names of the
// copies a restore keeps of the database it replaces.
inline constexpr char kDatabaseFile[] = "quorvane.db";
inline constexpr char kBeforeRestoreFile[] = "quorvane.db.before-restore";

// "quorvane-YYYYMMDD-HHMMSS.db" for a copy taken at `at`, in UTC.
std::string BackupFileName(SysSeconds at);

// Opens `path` read-only and checks that it is a sound database of this panel: the
// integrity check answers "ok", the tables every database of the panel has are there, and
// every table of the panel's schema that is there has exactly the schema's columns. The
// error says what is wrong.
[[nodiscard]] Status CheckDatabaseFile(const std::string& path);

// Puts the copy at `file` in place of the data directory's database, after checking it and
// opening it as the store does at start. The database it replaces is kept beside it as
// "quorvane.db.before-restore-YYYYMMDDTHHMMSSZ" (UTC; "-2", "-3"... appended rather than
// replace an existing one). Refuses while a panel runs on the directory (it holds the
// directory's lock). The path of the kept database, "" when there was none; on any failure
// the current database is left as it was.
[[nodiscard]] Result<std::string> RestoreDatabase(const std::string& data_dir,
                                                  const std::string& file);

// Writes `bytes` to `path` with mode 0600 through a temporary file in the same directory,
// so that `path` is either absent or whole.
[[nodiscard]] Status WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace qv::store
