// The store's one-statement helpers: prepare, bind the arguments in order, run.
// Included by the store's own sources only.
#pragma once

#include <vector>

#include "store/sqlite.h"
#include "store/store.h"

namespace qv::store {

// The fold over the comma operator binds left to right, so the first argument lands on the first
// placeholder. A failed prepare skips the binding and is returned as it is. No lock is taken here:
// the callers below do that first.
template <class... Args>
Result<Statement> Store::PrepareBound(std::string_view sql, const Args&... args) {
  auto stmt = db_->Prepare(sql);
  if (stmt) (stmt->Bind(args), ...);
  return stmt;
}

// The element type is whatever the row callback returns. The callback runs with the connection
// still locked. No match gives an empty vector, not NotFound, and a step that fails midway drops
// the rows already read.
template <class Row, class... Args>
auto Store::SelectAll(std::string_view sql, Row row, const Args&... args)
    -> Result<std::vector<decltype(row(std::declval<Statement&>()))>> {
  std::vector<decltype(row(std::declval<Statement&>()))> rows;
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = PrepareBound(sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  for (;;) {
    auto ready = stmt->Step();
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return rows;
    rows.push_back(row(*stmt));
  }
}

// Steps once, so further matches are ignored.
template <class Row, class... Args>
auto Store::SelectOne(std::string_view sql, Row row, const Args&... args)
    -> Result<decltype(row(std::declval<Statement&>()))> {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = PrepareBound(sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  auto ready = stmt->Step();
  if (!ready) return std::unexpected(ready.error());
  if (!*ready) return Fail(Error::NotFound());
  return row(*stmt);
}

// Changing no row is still success: DeleteProtection on an unprotected mapping succeeds.
template <class... Args>
Status Store::Execute(std::string_view sql, const Args&... args) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = PrepareBound(sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  return stmt->Run();
}

template <class... Args>
Status Store::ExecuteOnRow(std::string_view sql, const Args&... args) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto stmt = PrepareBound(sql, args...);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = stmt->Run(); !ran) return ran;
  // Read under the same lock, before another statement can alter the count. SaveProtection for a
  // deleted mapping inserts nothing, so it ends here as NotFound.
  if (db_->Changes() == 0) return Fail(Error::NotFound());
  return {};
}

}  // namespace qv::store
