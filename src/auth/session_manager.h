// Server-side sessions: random tokens carried by the "quorv_session" cookie or a bearer
// header, looked up in a backend that keeps only each token's SHA-256 digest.
#pragma once

#include <chrono>
#include <string>

#include "auth/session_backend.h"
#include "core/error.h"
#include "core/timestamp.h"
#include "http/message.h"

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

  void SetCookie(http::Response& res, const std::string& token, bool secure) const;
  void ClearCookie(http::Response& res) const;

 private:
  const std::string secret_;  // kept for the life of the process; tokens do not derive from it
  SessionBackend* const backend_;
};

// The request's token: the first non-empty "quorv_session" cookie, else the first
// "Authorization" header's text after exactly "Bearer " (untrimmed), else "".
std::string TokenFromRequest(const http::Request& req);
// True when the request carries a non-empty "quorv_session" cookie: a browser sent it,
// whatever page asked it to.
bool HasSessionCookie(const http::Request& req);

}  // namespace qv::auth
