// The store as the session manager's backend: rows forwarded, digests stored, expiry and
// the per-user bound kept in a real database file.
#include "stored_sessions.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/session_manager.h"
#include "core/random.h"
#include "core/timestamp.h"
#include "support/assertions.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv {
namespace {

using namespace std::chrono;

// The session manager over the store, as the program joins them.
class SessionStore : public ::testing::Test {
 protected:
  // Built from the bottom up, since each layer is handed the one below it. A failed open ends the
  // setup before anything is dereferenced.
  void SetUp() override {
    auto opened = store::Store::Open(tmp.path());
    ASSERT_OK(opened);
    store_ = std::move(*opened);
    backend_ = std::make_unique<StoredSessions>(*store_);
    manager_ = std::make_unique<auth::Manager>("secret", backend_.get());
  }

  // The order of these members matters: they are destroyed in reverse, so the manager goes before
  // the backend it points to, the backend before its store, and the directory last.
  qv::testing::TempDir tmp;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<StoredSessions> backend_;
  std::unique_ptr<auth::Manager> manager_;
};

TEST_F(SessionStore, ExpiredRowInTheDatabaseIsDeletedOnUse) {
  auth::Manager& manager = *manager_;
  auto token = manager.Create(3, "admin", auth::kSessionLifetime);
  ASSERT_OK(token);
  qv::testing::SqliteFile db(tmp.File("quorvane.db"));
  EXPECT_EQ(db.Scalar("SELECT token FROM sessions"), Sha256Hex(*token));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions WHERE token = '" + *token + "'"), "0");
  // The expiry is moved into the past in the row itself, because Create takes a zero or negative
  // lifetime to mean seven days and so cannot make an expired session.
  db.Exec("UPDATE sessions SET expires_at = '" + FormatTimestamp(NowSeconds() - seconds(1)) + "'");
  EXPECT_FALSE(manager.Get(*token).has_value());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(SessionStore, TheFiftyFirstSessionOfAUserEndsTheOldest) {
  auth::Manager& manager = *manager_;
  auto other = manager.Create(2, "other", auth::kSessionLifetime);
  ASSERT_OK(other);
  std::vector<std::string> tokens;
  // One more than the bound: 51 sessions for user 1, of which tokens[0] is the oldest and the one
  // to go.
  for (int i = 0; i < auth::kMaxSessionsPerUser + 1; ++i) {
    auto token = manager.Create(1, "admin", auth::kSessionLifetime);
    ASSERT_OK(token);
    tokens.push_back(*token);
  }
  EXPECT_EQ(auth::kMaxSessionsPerUser, 50);
  EXPECT_FALSE(manager.Get(tokens[0]).has_value());
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(manager.Get(tokens[i])) << i;
  // Another user's session is not one of the user's.
  EXPECT_TRUE(manager.Get(*other).has_value());
  qv::testing::SqliteFile db(tmp.File("quorvane.db"));
  // Fifty rows of user 1 and one of user 2. The ended session's row is really gone, not just
  // refused by Get.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions"), "51");
}

// Goes past the manager with a literal key, so no digest is involved. The expiry is in whole
// seconds and must come back from the database exactly equal.
TEST_F(SessionStore, ForwardsToTheStore) {
  const SysSeconds expires = NowSeconds() + hours(1);
  ASSERT_OK(backend_->SaveSession("key", 7, "admin", expires));
  auto got = backend_->GetSession("key");
  ASSERT_OK(got);
  EXPECT_EQ(got->user_id, 7);
  EXPECT_EQ(got->username, "admin");
  EXPECT_EQ(got->expires_at, expires);
  ASSERT_OK(backend_->DeleteSession("key"));
  EXPECT_ERROR_IS(backend_->GetSession("key"), ErrorKind::kNotFound);
}

}  // namespace
}  // namespace qv
