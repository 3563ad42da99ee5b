/*
 * Wraps one SQLite connection and its prepared statements. Prepare hands out a Statement, whose
 * Bind calls fill the parameters in order and whose Step or Run executes it; on destruction its
 * handle goes back to the connection for the next Prepare of the same text. Failed steps pass
 * through SqliteError, which reports a locked database as kBusy and marks the thread. A Statement
 * points back at its Database, so it must be destroyed first.
 */
#include "store/sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "store/lock_wait.h"

namespace qv::store {

Database::~Database() { Close(); }

// Enough for every statement text the store has, small enough never to matter.
constexpr size_t kIdleStatementsKept = 128;

// Clearing idle_ and db_ makes a second call do nothing, so the destructor may follow an explicit
// Close.
void Database::Close() {
  for (auto& [sql, stmt] : idle_) sqlite3_finalize(stmt);
  idle_.clear();
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

// SQLite keeps the raw this pointer, so the Database must not move while a hook is set. The
// callback runs in the middle of a write and must not use the connection. An empty function
// removes the hook, as calling one would throw.
void Database::OnRowWrite(std::function<void(std::string_view table)> on_write) {
  on_write_ = std::move(on_write);
  if (!on_write_) {
    sqlite3_update_hook(db_, nullptr, nullptr);
    return;
  }
  sqlite3_update_hook(
      db_,
      [](void* self, int, const char*, const char* table, sqlite3_int64) {
        static_cast<Database*>(self)->on_write_(table);
      },
      this);
}

Error Database::LastError() const {
  if (db_ == nullptr) return Error("database is closed");
  return SqliteError(db_, ErrorKind::kNone);
}

Error SqliteError(sqlite3* db, ErrorKind kind) {
  // The low byte is the primary code: SQLITE_BUSY_SNAPSHOT, 517, becomes 5, SQLITE_BUSY. A busy
  // code overrides the kind the caller passed.
  const int code = sqlite3_errcode(db) & 0xff;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
    NoteLockedOut();
    kind = ErrorKind::kBusy;
  }
  return Error(sqlite3_errmsg(db), kind);
}

Status Database::Open(const std::string& path) {
  // Create the file ourselves so that it never exists with a wider mode than 0600.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  // NOMUTEX leaves out SQLite's own lock on the connection, so callers must use it from one thread
  // at a time; the store's query helpers take LockConnection for that.
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, which holds the message, so the error is read before
    // Close drops it.
    Error err = db_ ? LastError() : Error(sqlite3_errstr(rc));
    Close();
    return Fail(std::move(err));
  }
  sqlite3_extended_result_codes(db_, 0);
  sqlite3_busy_timeout(db_, static_cast<int>(kLockWait.count()));
  // SQLite keeps this setting per connection, so it is made at each open.
  return Exec("PRAGMA foreign_keys = ON;");
}

// Copies the database into memory and serialises the copy, so the result is the image of a whole
// database as bytes.
Result<std::string> Database::Snapshot() {
  sqlite3* copy = nullptr;
  if (sqlite3_open_v2(":memory:", &copy, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    sqlite3_close_v2(copy);
    return Fail("backup: cannot open a memory database");
  }
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> guard(copy, sqlite3_close_v2);
  sqlite3_backup* backup = sqlite3_backup_init(copy, "main", db_, "main");
  if (backup == nullptr) return Fail(Error(std::string("backup: ") + sqlite3_errmsg(copy)));
  // Another process writing the file makes a step answer busy; retry for as long as a
  // statement would wait.
  int rc = SQLITE_OK;
  // Each step asks for all remaining pages. The pauses add up to 250 times 20 ms, the 5000 ms of
  // kLockWait, after which the last answer stands.
  for (int waited_ms = 0;; waited_ms += 20) {
    rc = sqlite3_backup_step(backup, -1);
    if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || waited_ms >= kLockWait.count()) break;
    sqlite3_sleep(20);
  }
  sqlite3_backup_finish(backup);
  if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED) {
    // This path does not go through SqliteError, so it marks the thread itself.
    NoteLockedOut();
    return Fail(Error(std::string("backup: ") + sqlite3_errstr(rc), ErrorKind::kBusy));
  }
  if (rc != SQLITE_DONE) return Fail(Error(std::string("backup: ") + sqlite3_errstr(rc)));
  sqlite3_int64 size = 0;
  unsigned char* bytes = sqlite3_serialize(copy, "main", &size, 0);
  if (bytes == nullptr) return Fail("backup: cannot serialise the copy");
  // The buffer belongs to SQLite, so its bytes are copied before it is freed.
  std::string out(reinterpret_cast<const char*>(bytes), size_t(size));
  sqlite3_free(bytes);
  return out;
}

Status Database::Exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return Fail(LastError());
  return {};
}

Result<Statement> Database::Prepare(std::string_view sql) {
  if (auto idle = idle_.find(sql); idle != idle_.end()) {
    sqlite3_stmt* stmt = idle->second;
    // Taken out of the idle set while in use, so two live statements of one text never share a
    // handle; the second is prepared anew.
    idle_.erase(idle);
    return Statement(stmt, this);
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), int(sql.size()), &stmt, nullptr) != SQLITE_OK) {
    return Fail(LastError());
  }
  return Statement(stmt, this);
}

void Database::Recycle(sqlite3_stmt* stmt) {
  const char* sql = sqlite3_sql(stmt);
  // When two statements of the same text were live, the first to return is kept and the other
  // finalized.
  if (sql == nullptr || idle_.size() >= kIdleStatementsKept || idle_.contains(sql)) {
    sqlite3_finalize(stmt);
    return;
  }
  // Reset first: a statement stopped between rows holds a read on the file until then.
  sqlite3_reset(stmt);
  // A reset keeps the bound values; clearing them stops one use's arguments from reaching the
  // next.
  sqlite3_clear_bindings(stmt);
  idle_.emplace(sql, stmt);
}

Statement::~Statement() {
  if (stmt_ != nullptr) owner_->Recycle(stmt_);
}

Statement& Statement::Bind(std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so value need not outlive the call. The first
  // failed bind is the one kept, and Step reports it before running anything.
  int rc = sqlite3_bind_text(stmt_, next_++, value.data(), int(value.size()), SQLITE_TRANSIENT);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Statement& Statement::Bind(int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, next_++, value);
  if (bind_rc_ == SQLITE_OK) bind_rc_ = rc;
  return *this;
}

Status Statement::BindError() const {
  if (bind_rc_ == SQLITE_OK) return {};
  return Fail(sqlite3_errstr(bind_rc_));
}

// True means a row is ready to read, false that the statement has finished.
Result<bool> Statement::Step() {
  if (auto bound = BindError(); !bound) return std::unexpected(bound.error());
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The plain code is the same SQLITE_CONSTRAINT for a foreign key as for a unique column; the
  // extended one tells them apart, so that only a taken key counts as a duplicate.
  const int code = sqlite3_extended_errcode(db_);
  const bool duplicate = code == SQLITE_CONSTRAINT_UNIQUE || code == SQLITE_CONSTRAINT_PRIMARYKEY;
  return Fail(SqliteError(db_, duplicate ? ErrorKind::kDuplicate : ErrorKind::kNone));
}

// Steps once and ignores a returned row, which suffices for statements that yield none.
Status Statement::Run() {
  auto row = Step();
  if (!row) return std::unexpected(row.error());
  return {};
}

std::string Statement::Text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return {};
  // The length is asked for after the text, since sqlite3_column_text may convert the value; using
  // it also keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(text),
                     size_t(sqlite3_column_bytes(stmt_, column)));
}

}  // namespace qv::store
