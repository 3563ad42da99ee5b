// What the session manager needs of its storage.
#pragma once

#include <cstdint>
#include <string>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::auth {

struct StoredSession {
  int64_t user_id = 0;
  std::string username;
  SysSeconds expires_at{};
};

// Implementations must be thread-safe. The `key` is what the manager stores in place of
// the raw token (its digest), never the token itself.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  [[nodiscard]] virtual Status SaveSession(const std::string& key, int64_t user_id,
                                           const std::string& username, SysSeconds expires) = 0;
  // kNotFound when no session has that key.
  [[nodiscard]] virtual Result<StoredSession> GetSession(const std::string& key) = 0;
  [[nodiscard]] virtual Status DeleteSession(const std::string& key) = 0;
  [[nodiscard]] virtual Status DeleteExpiredSessions() = 0;
  // Deletes the user's sessions but the `keep` most recently created.
  [[nodiscard]] virtual Status DeleteOldestSessions(int64_t user_id, int keep) = 0;
};

}  // namespace qv::auth
