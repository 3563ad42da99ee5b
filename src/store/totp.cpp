// The second factor: each user's secret and recovery codes.
#include "store/query.h"

namespace qv::store {

Result<TotpRecord> Store::GetTotp(int64_t user_id) {
  return SelectOne(
      "SELECT user_id, secret, enabled, last_step FROM totp_secrets WHERE user_id = ?",
      [](Statement& s) {
        return TotpRecord{s.Int(0), s.Text(1), s.Bool(2), s.Int(3)};
      },
      user_id);
}

Status Store::SaveTotpPending(int64_t user_id, const std::string& secret) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  // The conflict branch only rewrites a pending row: a live secret is never replaced here.
  auto stmt = PrepareBound(
      "INSERT INTO totp_secrets(user_id, secret, enabled, last_step, created_at) "
      "VALUES(?, ?, 0, 0, ?) ON CONFLICT(user_id) DO UPDATE SET secret = excluded.secret, "
      "last_step = 0, created_at = excluded.created_at WHERE totp_secrets.enabled = 0",
      user_id, secret, NowTimestamp());
  if (!stmt) return std::unexpected(stmt.error());
  if (auto ran = stmt->Run(); !ran) return ran;
  if (db_->Changes() == 0) return Fail(Error::Duplicate());
  return {};
}

Status Store::EnableTotp(int64_t user_id, const std::string& secret, int64_t step,
                         const std::vector<std::string>& code_hashes) {
  return InTransaction([&]() -> Status {
    auto enable = PrepareBound(
        "UPDATE totp_secrets SET enabled = 1, last_step = ? "
        "WHERE user_id = ? AND enabled = 0 AND secret = ?",
        step, user_id, secret);
    if (!enable) return std::unexpected(enable.error());
    if (auto ran = enable->Run(); !ran) return ran;
    if (db_->Changes() == 0) return Fail(Error::NotFound());
    auto clear = PrepareBound("DELETE FROM totp_recovery_codes WHERE user_id = ?", user_id);
    if (!clear) return std::unexpected(clear.error());
    if (auto ran = clear->Run(); !ran) return ran;
    for (const std::string& hash : code_hashes) {
      auto insert = PrepareBound("INSERT INTO totp_recovery_codes(user_id, code_hash) VALUES(?, ?)",
                                 user_id, hash);
      if (!insert) return std::unexpected(insert.error());
      if (auto ran = insert->Run(); !ran) return ran;
    }
    return {};
  });
}

Status Store::UseTotpStep(int64_t user_id, int64_t step, int64_t newest_step) {
  return ExecuteOnRow(
      "UPDATE totp_secrets SET last_step = ? "
      "WHERE user_id = ? AND enabled = 1 AND (last_step < ? OR last_step > ?)",
      step, user_id, step, newest_step);
}

Result<std::vector<RecoveryCode>> Store::ListRecoveryCodes(int64_t user_id) {
  return SelectAll(
      "SELECT id, code_hash FROM totp_recovery_codes WHERE user_id = ? ORDER BY id",
      [](Statement& s) {
        return RecoveryCode{s.Int(0), s.Text(1)};
      },
      user_id);
}

Result<int64_t> Store::CountRecoveryCodes(int64_t user_id) {
  return SelectOne(
      "SELECT COUNT(*) FROM totp_recovery_codes WHERE user_id = ?",
      [](Statement& s) { return s.Int(0); }, user_id);
}

Status Store::UseRecoveryCode(int64_t id) {
  return ExecuteOnRow("DELETE FROM totp_recovery_codes WHERE id = ?", id);
}

Status Store::DeleteTotp(int64_t user_id) {
  return InTransaction([&]() -> Status {
    for (const char* sql : {"DELETE FROM totp_secrets WHERE user_id = ?",
                            "DELETE FROM totp_recovery_codes WHERE user_id = ?"}) {
      auto removal = PrepareBound(sql, user_id);
      if (!removal) return std::unexpected(removal.error());
      if (auto ran = removal->Run(); !ran) return ran;
    }
    return {};
  });
}

}  // namespace qv::store
