// Server-side sessions: random tokens, looked up in a backend that keeps only each token's
// SHA-256 digest. A browser carries its token in the cookie named kCookieName.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session_backend.h"
#include "core/error.h"
#include "core/timestamp.h"

namespace qv::auth {

inline constexpr char kCookieName[] = "quorv_session";
inline constexpr std::chrono::seconds kSessionLifetime{7 * 24 * 3600};
// Sessions one user may hold at once; a new one beyond that ends the oldest.
inline constexpr int kMaxSessionsPerUser = 50;

struct Session {
  int64_t user_id = 0;
  std::string username;
  SysSeconds expires_at{};
};

// 32 random bytes in unpadded URL-safe Base64 (43 characters).
[[nodiscard]] Result<std::string> RandomSecret();
// What the backend stores for `token`: its SHA-256 digest in hex.
std::string SessionKey(std::string_view token);

// Thread-safe: holds no state besides the secret and the backend.
class Manager {
 public:
  // `backend` may be null: then no session can be made or found.
  Manager(std::string secret, SessionBackend* backend)
      : secret_(std::move(secret)), backend_(backend) {}

  // A new token for the user, valid for `lifetime` (zero or less means seven days). The
  // user's oldest sessions beyond kMaxSessionsPerUser end.
  [[nodiscard]] Result<std::string> Create(int64_t user_id, const std::string& username,
                                           std::chrono::seconds lifetime);
  // The session of `token`; nullopt when there is none or it has expired (an expired
  // one is deleted). A session whose expiry is this very second is still valid.
  std::optional<Session> Get(const std::string& token);
  // Deletes the session; failures are ignored.
  void Revoke(const std::string& token);

  // Saves `token` again for the user with a new expiry; errors returned.
  [[nodiscard]] Status Resave(const std::string& token, int64_t user_id,
                              const std::string& username, SysSeconds expires_at);

 private:
  const std::string secret_;  // kept for the life of the process; tokens do not derive from it
  SessionBackend* const backend_;
};

}  // namespace qv::auth
