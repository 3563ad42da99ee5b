// API tokens: names, scopes and the digests of their secrets.
#include "store/query.h"

namespace qv::store {

namespace {

// The order must match the positions TokenRow reads; several neighbours are text, so a swap would
// compile and fill the wrong fields.
constexpr char kTokenColumns[] =
    "SELECT id, user_id, name, scope, token_hash, created_at, expires_at, last_used_at "
    "FROM api_tokens ";

ApiToken TokenRow(Statement& s) {
  return ApiToken{s.Int(0),  s.Int(1),  s.Text(2), s.Text(3),
                  s.Text(4), s.Text(5), s.Text(6), s.Text(7)};
}

}  // namespace

Result<int64_t> Store::CreateApiToken(const ApiToken& token) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  auto insert = PrepareBound(
      "INSERT INTO api_tokens(user_id, name, scope, token_hash, created_at, expires_at) "
      "VALUES(?, ?, ?, ?, ?, ?)",
      token.user_id, token.name, token.scope, token.token_hash, token.created_at,
      token.expires_at);
  if (!insert) return std::unexpected(insert.error());
  if (auto ran = insert->Run(); !ran) return std::unexpected(ran.error());
  // Read before the lock is released, so that it is the id of this insert and not of a later one.
  return db_->LastInsertId();
}

Result<std::vector<ApiToken>> Store::ListApiTokens(int64_t user_id) {
  return SelectAll(std::string(kTokenColumns) + "WHERE user_id = ? ORDER BY id", TokenRow,
                   user_id);
}

// Not limited to one user, unlike ListApiTokens and DeleteApiToken; the row's user_id tells whose
// token it is.
Result<ApiToken> Store::GetApiToken(int64_t id) {
  return SelectOne(std::string(kTokenColumns) + "WHERE id = ?", TokenRow, id);
}

// Takes the digest, not the secret. The query ignores expires_at, so an expired token is found
// like any other.
Result<ApiToken> Store::GetApiTokenByHash(const std::string& token_hash) {
  return SelectOne(std::string(kTokenColumns) + "WHERE token_hash = ?", TokenRow, token_hash);
}

// Times compare as text, so `at` must have one fixed format that sorts chronologically. An older
// `at` never moves the stored time back.
Status Store::TouchApiToken(int64_t id, const std::string& at) {
  // Requests racing with the same stale time write once; the rest change no row.
  return Execute("UPDATE api_tokens SET last_used_at = ? WHERE id = ? AND last_used_at < ?", at,
                 id, at);
}

Status Store::DeleteApiToken(int64_t user_id, int64_t id) {
  // Matching user_id too keeps one user from deleting another's token by id. The bound order is
  // the reverse of the parameters, and both are int64_t, so the compiler would not catch a swap.
  return ExecuteOnRow("DELETE FROM api_tokens WHERE id = ? AND user_id = ?", id, user_id);
}

}  // namespace qv::store
