// The store as the session manager's backend. The two layers know nothing of each other;
// the program joins them here, beside main.cpp.
#pragma once

#include "auth/session_backend.h"
#include "store/store.h"

namespace qv {

// Forwards each call to the store's session rows. Thread-safe as the store is.
class StoredSessions final : public auth::SessionBackend {
 public:
  explicit StoredSessions(store::Store& s) : s_(s) {}

  Status SaveSession(const std::string& key, int64_t user_id, const std::string& username,
                     SysSeconds expires) override {
    return s_.SaveSession(key, user_id, username, expires);
  }
  Result<auth::StoredSession> GetSession(const std::string& key) override {
    auto row = s_.GetSession(key);
    if (!row) return std::unexpected(row.error());
    return auth::StoredSession{row->user_id, row->username, row->expires_at};
  }
  Status DeleteSession(const std::string& key) override { return s_.DeleteSession(key); }
  Status DeleteExpiredSessions() override { return s_.DeleteExpiredSessions(); }
  Status DeleteOldestSessions(int64_t user_id, int keep) override {
    return s_.DeleteOldestSessions(user_id, keep);
  }

 private:
  store::Store& s_;
};

}  // namespace qv
