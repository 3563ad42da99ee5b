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
#include <map>
#include <memory>
#include <sstream>
#include <vector>

#include "store/data_dir_lock.h"
#include "store/store.h"

namespace qv::store {

namespace {

namespace fs = std::filesystem;

// The tables every database of this panel has had from the first release; the later ones
// (the second factor's) are made at start when missing. Their columns come from SchemaSql.
constexpr const char* kTables[] = {"users",          "kv",      "domains", "tunnels", "mappings",
                                   "cache_settings", "sessions"};

using Connection = std::unique_ptr<sqlite3, int (*)(sqlite3*)>;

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

// Runs one statement, with `param` bound to its one parameter when it has one, and
// collects every row as text (NULL as "").
Result<std::vector<std::vector<std::string>>> Rows(sqlite3* db, const char* sql,
                                                   const std::string& param = "") {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) {
    return Fail(sqlite3_errmsg(db));
  }
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(stmt, sqlite3_finalize);
  if (sqlite3_bind_parameter_count(stmt) == 1) {
    sqlite3_bind_text(stmt, 1, param.data(), int(param.size()), SQLITE_TRANSIENT);
  }
  std::vector<std::vector<std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    auto& row = rows.emplace_back();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const auto* text = sqlite3_column_text(stmt, i);
      row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
  }
  if (rc != SQLITE_DONE) return Fail(sqlite3_errmsg(db));
  return rows;
}

// The first column of every row.
Result<std::vector<std::string>> Column(sqlite3* db, const char* sql) {
  auto rows = Rows(db, sql);
  if (!rows) return std::unexpected(rows.error());
  std::vector<std::string> column;
  for (auto& row : *rows) column.push_back(row.empty() ? "" : std::move(row[0]));
  return column;
}

// Each table's columns as "name TYPE NOT NULL DEFAULT x PRIMARY KEY", by table and column
// name. SQLite's own tables (sqlite_sequence) are left out.
using Columns = std::map<std::string, std::string>;
Result<std::map<std::string, Columns>> TableColumns(sqlite3* db) {
  auto tables =
      Column(db,
             "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' "
             "ESCAPE '\\'");
  if (!tables) return std::unexpected(tables.error());
  std::map<std::string, Columns> out;
  for (const std::string& table : *tables) {
    auto info =
        Rows(db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table);
    if (!info) return std::unexpected(info.error());
    Columns& columns = out[table];
    for (const auto& c : *info) {
      std::string text = c[0] + " " + c[1];
      if (c[2] != "0") text += " NOT NULL";
      if (!c[3].empty()) text += " DEFAULT " + c[3];
      if (c[4] != "0") text += " PRIMARY KEY";
      columns[c[0]] = text;
    }
  }
  return out;
}

// The tables and columns this panel creates, read from its schema made in memory, so that
// the store's schema is the only description of them.
Result<std::map<std::string, Columns>> PanelTableColumns() {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE, nullptr);
  Connection db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail("cannot open a memory database");
  if (sqlite3_exec(db.get(), SchemaSql(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return Fail(fmt::format("schema: {}", sqlite3_errmsg(db.get())));
  }
  return TableColumns(db.get());
}

// The first way `actual` differs from this panel's columns of `table`.
Status CompareColumns(const std::string& table, const Columns& expected, const Columns& actual) {
  for (const auto& [name, text] : expected) {
    auto it = actual.find(name);
    if (it == actual.end()) return Fail(fmt::format("table {} has no column {}", table, name));
    if (it->second != text) {
      return Fail(fmt::format("table {}: column {} is not {}", table, it->second, text));
    }
  }
  for (const auto& [name, text] : actual) {
    if (!expected.contains(name)) {
      return Fail(
          fmt::format("table {} has a column {} that this panel does not know", table, name));
    }
  }
  return {};
}

// Every table of this panel present in `db` has exactly the panel's columns, and the
// tables every database has had are all there.
Status CheckSchema(sqlite3* db) {
  auto expected = PanelTableColumns();
  if (!expected) return std::unexpected(expected.error());
  auto actual = TableColumns(db);
  if (!actual) return std::unexpected(actual.error());
  for (const char* table : kTables) {
    if (!actual->contains(table)) return Fail(fmt::format("table {} is missing", table));
  }
  for (const auto& [table, columns] : *expected) {
    auto present = actual->find(table);
    if (present == actual->end()) continue;
    if (auto same = CompareColumns(table, columns, present->second); !same) return same;
  }
  return {};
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
  Connection db(raw, sqlite3_close_v2);
  if (rc != SQLITE_OK) return Fail(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc));
  auto verdict = Column(db.get(), "PRAGMA integrity_check");
  if (!verdict) return std::unexpected(verdict.error());
  if (verdict->size() != 1 || verdict->front() != "ok") {
    std::string problems;
    for (size_t i = 0; i < verdict->size() && i < 3; ++i) problems += "; " + (*verdict)[i];
    return Fail("integrity check failed" + problems);
  }
  return CheckSchema(db.get());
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

namespace {

// A directory that is removed with all it holds when this goes out of scope.
class ScratchDir {
 public:
  explicit ScratchDir(std::string path) : path_(std::move(path)) {}
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  const std::string path_;
};

// Opens the database of `dir` as the panel does at start: the store with its schema made,
// the settings decoded and the users table read.
Status OpenAsTheStore(const std::string& dir) {
  auto opened = Store::Open(dir);
  if (!opened) return std::unexpected(opened.error());
  if (auto settings = (*opened)->GetSettings(); !settings) {
    return Fail(Error::Wrap("settings", settings.error()));
  }
  if (auto users = (*opened)->HasNoUsers(); !users) {
    return Fail(Error::Wrap("users", users.error()));
  }
  return {};
}

// "quorvane.db.before-restore-20261215T101500Z" for `at`, in UTC.
std::string BeforeRestoreName(SysSeconds at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[24];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  return fmt::format("{}-{}", kBeforeRestoreFile, stamp);
}

// Links `current` under a name of its own in `dir`, never over an existing file (a second
// restore within the same second gets "-2", "-3", ...); the path it is kept at.
Result<std::string> KeepCurrent(const fs::path& dir, const fs::path& current, SysSeconds now) {
  const std::string base = BeforeRestoreName(now);
  for (int n = 1; n < 100; ++n) {
    const fs::path kept = dir / (n == 1 ? base : fmt::format("{}-{}", base, n));
    // link() fails rather than replace, so an earlier copy is never lost.
    if (::link(current.c_str(), kept.c_str()) == 0) return kept.string();
    if (errno != EEXIST) return Fail(SystemError("link", kept.string()));
  }
  return Fail(fmt::format("too many copies named {} in {}", base, dir.string()));
}

}  // namespace

Result<std::string> RestoreDatabase(const std::string& data_dir, const std::string& file) {
  if (auto checked = CheckDatabaseFile(file); !checked) {
    return Fail(Error::Wrap(fmt::format("{} cannot be restored", file), checked.error()));
  }
  const fs::path dir(data_dir);
  const fs::path current = dir / kDatabaseFile;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return Fail(fmt::format("no data directory at {}", data_dir));
  // Held until the copy is in place, so that a panel starting meanwhile refuses too.
  auto lock = DataDirLock::Acquire(data_dir);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    return Fail(fmt::format("a panel is running on {}: stop it before restoring a copy", data_dir));
  }
  // A journal beside the database belongs to a transaction that was cut off; replacing the
  // file under it would let SQLite play it into the copy.
  for (const char* suffix : {"-journal", "-wal"}) {
    if (fs::exists(current.string() + suffix, ec)) {
      return Fail(
          fmt::format("{}{} exists: stop the panel (or start and stop it once) before restoring",
                      current.string(), suffix));
    }
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in) return Fail(fmt::format("read {}: {}", file, std::strerror(errno)));

  // The copy is opened by the store in a directory of its own first: what is put in place
  // is a file the panel has already opened, with any table it adds at start made.
  std::string scratch_path = (dir / ".restore-XXXXXX").string();
  if (::mkdtemp(scratch_path.data()) == nullptr) return Fail(SystemError("mkdtemp", scratch_path));
  const ScratchDir scratch(scratch_path);
  const fs::path staged = fs::path(scratch.path()) / kDatabaseFile;
  if (auto written = WriteFileAtomically(staged.string(), bytes.str()); !written) {
    return std::unexpected(written.error());
  }
  if (auto opened = OpenAsTheStore(scratch.path()); !opened) {
    return Fail(Error::Wrap(fmt::format("{} cannot be restored: the panel cannot open it", file),
                            opened.error()));
  }

  std::string kept;
  if (fs::exists(current, ec)) {
    auto linked = KeepCurrent(dir, current, NowSeconds());
    if (!linked) return std::unexpected(linked.error());
    kept = std::move(*linked);
  }
  if (::rename(staged.c_str(), current.c_str()) != 0)
    return Fail(SystemError("rename", staged.string()));
  if (auto synced = SyncDirectory(dir); !synced) return std::unexpected(synced.error());
  return kept;
}

}  // namespace qv::store
