// Users and sessions.
#include "store/query.h"

namespace qv::store {

namespace {

SysSeconds ParseOrZero(const std::string& text) {
  return ParseTimestamp(text).value_or(SysSeconds{});
}

User UserRow(Statement& s) {
  return User{s.Int(0), s.Text(1), s.Text(2), s.Bool(3), ParseOrZero(s.Text(4))};
}

constexpr char kUserColumns[] =
    "SELECT id, username, password_hash, must_change_password, updated_at FROM users ";

}  // namespace

Result<bool> Store::HasNoUsers() {
  auto count = SelectOne("SELECT COUNT(*) FROM users", [](Statement& s) { return s.Int(0); });
  if (!count) return std::unexpected(count.error());
  return *count == 0;
}

Status Store::EnsureAdmin(const std::string& username, const std::string& hash) {
  auto empty = HasNoUsers();
  if (!empty) return std::unexpected(empty.error());
  if (!*empty) return {};
  return Execute(
      "INSERT INTO users(username, password_hash, must_change_password, updated_at) "
      "VALUES(?, ?, 1, ?)",
      username, hash, NowTimestamp());
}

Result<User> Store::GetUserByUsername(const std::string& username) {
  return SelectOne(std::string(kUserColumns) + "WHERE username = ?", UserRow, username);
}

Result<User> Store::GetUserByID(int64_t id) {
  return SelectOne(std::string(kUserColumns) + "WHERE id = ?", UserRow, id);
}

Status Store::UpdateUser(int64_t id, const std::string& username, const std::string& hash,
                         bool must_change_password) {
  return ExecuteOnRow(
      "UPDATE users SET username = ?, password_hash = ?, must_change_password = ?, "
      "updated_at = ? WHERE id = ?",
      username, hash, must_change_password, NowTimestamp(), id);
}

Status Store::ResetPassword(const std::string& username, const std::string& hash) {
  return InTransaction([&]() -> Status {
    auto id_row = PrepareBound("SELECT id FROM users WHERE username = ?", username);
    if (!id_row) return std::unexpected(id_row.error());
    auto found = id_row->Step();
    if (!found) return std::unexpected(found.error());
    if (!*found) return Fail(Error::NotFound());
    const int64_t id = id_row->Int(0);
    auto update = PrepareBound(
        "UPDATE users SET password_hash = ?, must_change_password = 1, updated_at = ? "
        "WHERE id = ?",
        hash, NowTimestamp(), id);
    if (!update) return std::unexpected(update.error());
    if (auto ran = update->Run(); !ran) return ran;
    for (const char* sql :
         {"DELETE FROM sessions WHERE user_id = ?", "DELETE FROM totp_secrets WHERE user_id = ?",
          "DELETE FROM totp_recovery_codes WHERE user_id = ?"}) {
      auto removal = PrepareBound(sql, id);
      if (!removal) return std::unexpected(removal.error());
      if (auto ran = removal->Run(); !ran) return ran;
    }
    return {};
  });
}

Status Store::SaveSession(const std::string& token, int64_t user_id, const std::string& username,
                          SysSeconds expires_at) {
  return Execute(
      "INSERT INTO sessions(token, user_id, username, expires_at) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(token) DO UPDATE SET user_id = excluded.user_id, "
      "username = excluded.username, expires_at = excluded.expires_at",
      token, user_id, username, FormatTimestamp(expires_at));
}

Result<SessionRow> Store::GetSession(const std::string& token) {
  return SelectOne(
      "SELECT token, user_id, username, expires_at FROM sessions WHERE token = ?",
      [](Statement& s) {
        return SessionRow{s.Text(0), s.Int(1), s.Text(2), ParseOrZero(s.Text(3))};
      },
      token);
}

Status Store::DeleteSession(const std::string& token) {
  return Execute("DELETE FROM sessions WHERE token = ?", token);
}

Status Store::DeleteSessionsByUser(int64_t user_id) {
  return Execute("DELETE FROM sessions WHERE user_id = ?", user_id);
}

Status Store::DeleteOldestSessions(int64_t user_id, int keep) {
  // A new row's rowid is above every existing one, so rowid order is the order of creation;
  // the upsert of SaveSession keeps a row's rowid.
  return Execute(
      "DELETE FROM sessions WHERE user_id = ? AND rowid NOT IN "
      "(SELECT rowid FROM sessions WHERE user_id = ? ORDER BY rowid DESC LIMIT ?)",
      user_id, user_id, int64_t{keep});
}

Status Store::DeleteExpiredSessions() {
  // Every stored expiry has the one fixed-width form, so text order is time order.
  return Execute("DELETE FROM sessions WHERE expires_at < ?", NowTimestamp());
}

}  // namespace qv::store
