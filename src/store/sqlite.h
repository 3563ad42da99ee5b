// A thin RAII layer over the SQLite C API: one connection, prepared statements only.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::store {

class Statement;

// The connection's last error with SQLite's message; kBusy (and the thread marked, see
// lock_wait.h) when the database was locked, else `kind`.
Error SqliteError(sqlite3* db, ErrorKind kind);

// One open connection. Not thread-safe by itself: the Store serialises its use.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens (creating when missing) the file at `path` with mode 0600 for new files.
  [[nodiscard]] Status Open(const std::string& path);
  void Close();
  // Runs a script of one or more statements without results.
  [[nodiscard]] Status Exec(const char* sql);
  // Prepares one statement; the Statement must not outlive the Database. A statement of
  // the same text that finished earlier is reused (reset, its bindings cleared), so a
  // loop over thousands of rows compiles its SQL once.
  [[nodiscard]] Result<Statement> Prepare(std::string_view sql);
  // The whole database copied with the online backup API into memory, as the bytes of
  // a database file.
  [[nodiscard]] Result<std::string> Snapshot();
  // `on_write` runs with the table's name for every row this connection inserts, updates
  // or deletes, inside the statement that does it (also when its transaction is later
  // rolled back). Rows removed by REPLACE conflicts or a DELETE without WHERE are not
  // reported (SQLite's update hook). Set before any statement runs.
  void OnRowWrite(std::function<void(std::string_view table)> on_write);
  int64_t LastInsertId() const { return sqlite3_last_insert_rowid(db_); }
  int Changes() const { return sqlite3_changes(db_); }
  Error LastError() const;

 private:
  friend class Statement;
  // Takes back a statement that finished: kept for its text unless one is kept already.
  void Recycle(sqlite3_stmt* stmt);

  sqlite3* db_ = nullptr;
  std::function<void(std::string_view)> on_write_;
  std::map<std::string, sqlite3_stmt*, std::less<>> idle_;  // finished statements by SQL
};

class Statement {
 public:
  // The moved statement carries its bind position and any bind failure with it.
  Statement(Statement&& other) noexcept
      : stmt_(other.stmt_),
        db_(other.db_),
        owner_(other.owner_),
        next_(other.next_),
        bind_rc_(other.bind_rc_) {
    other.stmt_ = nullptr;
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Binds parameters 1..n in order; returns *this for chaining.
  Statement& Bind(std::string_view value);
  Statement& Bind(const char* value) { return Bind(std::string_view(value)); }
  Statement& Bind(int64_t value);
  Statement& Bind(int value) { return Bind(int64_t{value}); }
  Statement& Bind(bool value) { return Bind(int64_t{value ? 1 : 0}); }

  // Steps once: true when a row is ready, false when done, an error otherwise; a
  // violated UNIQUE or PRIMARY KEY constraint is an error of kind kDuplicate.
  [[nodiscard]] Result<bool> Step();
  // Runs a statement without results to completion.
  [[nodiscard]] Status Run();

  std::string Text(int column) const;
  int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  // Booleans are stored as 0/1; only 1 reads as true.
  bool Bool(int column) const { return Int(column) == 1; }

 private:
  friend class Database;
  Statement(sqlite3_stmt* stmt, Database* owner) : stmt_(stmt), db_(owner->db_), owner_(owner) {}
  Status BindError() const;

  sqlite3_stmt* stmt_;
  sqlite3* db_;
  Database* owner_;
  int next_ = 1;
  int bind_rc_ = SQLITE_OK;
};

}  // namespace qv::store
