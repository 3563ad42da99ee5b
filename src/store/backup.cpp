#include "store/backup.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <vector>

namespace qv::store {

namespace {

namespace fs = std::filesystem;

// The tables every database of this panel has; newer tables are made at start when missing.
constexpr const char* kTables[] = {"users",          "kv",      "domains", "tunnels", "mappings",
                                   "cache_settings", "sessions"};

std::string SystemError(std::string_view what, const std::string& path) {
  return fmt::format("{} {}: {}", what, path, std::strerror(errno));
}

Status SyncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemError("open", dir.string()));
  const int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return Fail(SystemError("fsync", dir.string()));
  return {};
}

// Runs one statement and collects the first column of every row.
Result<std::vector<std::string>> Column(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return Fail(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(stmt, 0);
    rows.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
  }
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db));
  return rows;
}

// The page count of the file's header times its page size, against the file's length:
// a cut-off copy can still pass the integrity check when the cut falls between pages.
Status CheckLength(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char header[100] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) {
    return Fail("the file is too short to be a database");
  }
  if (std::memcmp(header, "SQLite format 3", 16) != 0) return Fail("the file is not a database");
  uint32_t page_size = (uint32_t(header[16]) << 8) | header[17];
  if (page_size == 1) page_size = 65536;
  const uint32_t pages = (uint32_t(header[28]) << 24) | (uint32_t(header[29]) << 16) |
                         (uint32_t(header[30]) << 8) | header[31];
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return Fail(fmt::format("size of {}: {}", path, ec.message()));
  if (uint64_t(page_size) * pages > size) {
    return Fail(
        fmt::format("the file is truncated: {} bytes of {}", size, uint64_t(page_size) * pages));
  }
  return {};
}

}  // namespace

std::string BackupFileName(SysSeconds at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char name[40];
  std::strftime(name, sizeof name, "quorvane-%Y%m%d-%H%M%S.db", &utc);
  return name;
}

Status CheckDatabaseFile(const std::string& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return Fail(fmt::format("no file at {}", path));
  if (auto length = CheckLength(path); !length) return length;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  auto verdict = Column(db.get(), "PRAGMA integrity_check");
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->size() != 1 || verdict->front() != "ok") {
    std::string problems;
    for (size_t i = 0; i < verdict->size() && i < 3; ++i) problems += "; " + (*verdict)[i];
    return Fail("integrity check failed" + problems);
  }
  auto names = Column(db.get(), "SELECT name FROM sqlite_master WHERE type = 'table'");
  if (!names) return std::unexpected(names.error());
  const std::set<std::string> present(names->begin(), names->end());
  for (const char* table : kTables) {
    if (!present.contains(table)) return Fail(fmt::format("table {} is missing", table));
  }
  return {};
}

Status WriteFileAtomically(const std::string& path, const std::string& bytes) {
  const fs::path target(path);
  std::string temp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(temp.data());  // mode 0600
  if (fd < 0) return Fail(SystemError("create", temp));
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += size_t(n);
  }
  const bool ok = written == bytes.size() && ::fsync(fd) == 0;
  const std::string failure = ok ? "" : SystemError("write", temp);
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    const std::string why = ok ? SystemError("rename", temp) : failure;
    ::unlink(temp.c_str());
    return Fail(why);
  }
  return SyncDirectory(target.parent_path());
}

Status RestoreDatabase(const std::string& data_dir, const std::string& file) {
  if (auto checked = CheckDatabaseFile(file); !checked) {
    return Fail(Error::Wrap(fmt::format("{} cannot be restored", file), checked.error()));
  }
  const fs::path dir(data_dir);
  const fs::path current = dir / kDatabaseFile;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(fmt::format("no data directory at {}", data_dir));
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return Fail(fmt::format("read {}: {}", file, std::strerror(errno)));

  if (fs::exists(current, ec)) {
    // A journal beside the database belongs to a transaction that is running or was cut
    // off; replacing the file under it would let SQLite play it into the copy.
    for (const char* suffix : {"-journal", "-wal"}) {
      if (fs::exists(current.string() + suffix, ec)) {
        return Fail(
            fmt::format("{}{} exists: stop the panel (or start and stop it once) before restoring",
                        current.string(), suffix));
      }
    }
    // The current database stays whole under its own name until the copy replaces it.
    const fs::path kept = dir / kBeforeRestoreFile;
    const fs::path kept_temp = dir / (std::string(kBeforeRestoreFile) + ".tmp");
    fs::remove(kept_temp, ec);
    if (::link(current.c_str(), kept_temp.c_str()) != 0) {
      return Fail(SystemError("link", kept_temp.string()));
    }
    if (::rename(kept_temp.c_str(), kept.c_str()) != 0) {
      const std::string why = SystemError("rename", kept_temp.string());
      fs::remove(kept_temp, ec);
      return Fail(why);
    }
  }
  return WriteFileAtomically(current.string(), bytes.str());
}

}  // namespace qv::store
