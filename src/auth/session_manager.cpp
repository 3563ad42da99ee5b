/*
 * Issues random session tokens and finds them again by digest, so the backend never receives a raw
 * token. Saving, lookup and deletion must all derive the key through SessionKey to meet the same
 * row. Expiry is judged at lookup, and the backend may be null.
 */
#include "auth/session_manager.h"

#include "core/random.h"

namespace qv::auth {

Result<std::string> RandomSecret() {
  auto bytes = RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return Base64UrlEncode(*bytes);
}

std::string SessionKey(std::string_view token) { return Sha256Hex(token); }

Result<std::string> Manager::Create(int64_t user_id, const std::string& username,
                                    std::chrono::seconds lifetime) {
  auto token = RandomSecret();
  if (!token) return token;
  if (lifetime <= std::chrono::seconds::zero()) lifetime = kSessionLifetime;
  const SysSeconds expires = NowSeconds() + lifetime;
  if (backend_ == nullptr) return Fail("session backend not configured");
  // Saved before the pruning below, so the new session counts among the kMaxSessionsPerUser that
  // are kept.
  if (auto saved = backend_->SaveSession(SessionKey(*token), user_id, username, expires); !saved) {
    return std::unexpected(saved.error());
  }
  // Without a bound every login would add a row for a week. A failure here costs only
  // rows, which the next login removes.
  (void)backend_->DeleteOldestSessions(user_id, kMaxSessionsPerUser);
  return token;
}

std::optional<Session> Manager::Get(const std::string& token) {
  if (token.empty() || backend_ == nullptr) return std::nullopt;
  const std::string key = SessionKey(token);
  auto stored = backend_->GetSession(key);
  // A storage error ends here too: the caller sees no session, not a failure.
  if (!stored) return std::nullopt;
  // With a lifetime of 60 from second 1000, a session is valid through 1060 and deleted when
  // looked up at 1061.
  if (NowSeconds() > stored->expires_at) {
    (void)backend_->DeleteSession(key);
    return std::nullopt;
  }
  return Session{stored->user_id, stored->username, stored->expires_at};
}

void Manager::Revoke(const std::string& token) {
  if (backend_ != nullptr) (void)backend_->DeleteSession(SessionKey(token));
}

Status Manager::Resave(const std::string& token, int64_t user_id, const std::string& username,
                       SysSeconds expires_at) {
  if (backend_ == nullptr) return Fail("session backend not configured");
  // The expiry is stored as given, with no default lifetime and no pruning.
  return backend_->SaveSession(SessionKey(token), user_id, username, expires_at);
}

}  // namespace qv::auth
