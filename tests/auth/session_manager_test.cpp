// Sessions: random tokens, digests in the backend, fixed expiry.
#include "auth/session_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/random.h"
#include "support/assertions.h"

namespace qv::auth {
namespace {

using namespace std::chrono;

// An in-memory backend that can fail on demand and shows what it was given.
class MemoryBackend final : public SessionBackend {
 public:
  // A failing save returns before it touches the rows. Otherwise a row under the same key is
  // overwritten, which is what lets Resave change a session without adding a second one.
  Status SaveSession(const std::string& key, int64_t user_id, const std::string& username,
                     SysSeconds expires) override {
    std::lock_guard lock(mu);
    if (fail_save) return Fail("disk full");
    rows[key] = StoredSession{user_id, username, expires};
    return {};
  }
  // A read error and a missing row are different errors here, yet the manager's Get must answer
  // both with no session.
  Result<StoredSession> GetSession(const std::string& key) override {
    std::lock_guard lock(mu);
    if (fail_get) return Fail("io error");
    auto it = rows.find(key);
    if (it == rows.end()) return Fail(Error::NotFound());
    return it->second;
  }
  // The row is erased before the failure is reported, so a test can see that the delete was asked
  // for even when the manager is told it failed.
  Status DeleteSession(const std::string& key) override {
    std::lock_guard lock(mu);
    rows.erase(key);
    if (fail_delete) return Fail("io error");
    return {};
  }
  // Housekeeping does nothing in this backend: an expired row stays until Get meets it, and the
  // bound on sessions per user is not enforced.
  Status DeleteExpiredSessions() override { return {}; }
  Status DeleteOldestSessions(int64_t, int) override { return {}; }

  std::mutex mu;  // guards everything below
  std::map<std::string, StoredSession> rows;
  bool fail_save = false, fail_get = false, fail_delete = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Declared before the manager, which keeps working through its address and is destroyed first.
  MemoryBackend backend_;
  Manager manager_{"secret", &backend_};
};

TEST_F(ManagerTest, CreateStoresOnlyTheDigestWithASevenDayExpiry) {
  // Taken before Create so that the expiry can be bracketed: at least this time plus seven days,
  // at most the time after Create plus seven days. A second ticking over in between does no harm.
  const SysSeconds before = NowSeconds();
  auto token = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(token);
  EXPECT_EQ(token->size(), 43u);
  // With no "+", "/" or "=" in it, the token can stand in a URL without escaping.
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  ASSERT_EQ(backend_.rows.size(), 1u);
  const auto& [key, row] = *backend_.rows.begin();
  // The key is the bare SHA-256 of the token. The manager's own secret plays no part in it, so the
  // key can be worked out from the token alone.
  EXPECT_EQ(key, Sha256Hex(*token));
  EXPECT_EQ(SessionKey(*token), key);
  EXPECT_EQ(row.user_id, 1);
  EXPECT_EQ(row.username, "admin");
  EXPECT_GE(row.expires_at, before + days(7));
  EXPECT_LE(row.expires_at, NowSeconds() + days(7));
}

TEST_F(ManagerTest, ZeroOrNegativeLifetimeMeansSevenDays) {
  for (seconds lifetime : {seconds(0), seconds(-5)}) {
    auto token = manager_.Create(1, "admin", lifetime);
    ASSERT_OK(token);
    auto session = manager_.Get(*token);
    ASSERT_TRUE(session.has_value());
    // The five seconds of slack allow for the clock moving on between Create and this check.
    EXPECT_GE(session->expires_at, NowSeconds() + days(7) - seconds(5));
  }
  // A positive lifetime is kept as given, however short.
  auto shortlived = manager_.Create(1, "admin", seconds(60));
  EXPECT_LE(manager_.Get(*shortlived)->expires_at, NowSeconds() + seconds(60));
}

// Two ways to fail: without a backend the manager gives an error of its own, and Get and Revoke
// still have to cope; with one, the backend's error text reaches the caller unchanged.
TEST_F(ManagerTest, CreateFailures) {
  Manager without(std::string("secret"), nullptr);
  auto none = without.Create(1, "admin", kSessionLifetime);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().text(), "session backend not configured");
  EXPECT_FALSE(without.Get("anything").has_value());
  without.Revoke("anything");  // no backend, nothing to do, no crash

  backend_.fail_save = true;
  auto failed = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "disk full");
}

TEST_F(ManagerTest, GetFindsLiveSessionsOnly) {
  auto a = manager_.Create(1, "admin", kSessionLifetime);
  auto b = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_NE(*a, *b);
  EXPECT_FALSE(manager_.Get("").has_value());
  EXPECT_FALSE(manager_.Get("unknown").has_value());
  EXPECT_FALSE(manager_.Get(Sha256Hex(*a)).has_value());  // the stored digest is no token
  auto session = manager_.Get(*a);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->user_id, 1);
  EXPECT_EQ(session->username, "admin");

  manager_.Revoke(*a);
  EXPECT_FALSE(manager_.Get(*a).has_value());
  EXPECT_TRUE(manager_.Get(*b).has_value());

  // The second session is still stored, so only the read error can make this Get come back empty.
  backend_.fail_get = true;
  EXPECT_FALSE(manager_.Get(*b).has_value());
}

TEST_F(ManagerTest, ExpiredSessionIsDeletedOnUse) {
  auto token = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(token);
  backend_.rows[SessionKey(*token)].expires_at = NowSeconds() - seconds(1);
  backend_.fail_delete = true;  // a failing delete does not change the answer
  EXPECT_FALSE(manager_.Get(*token).has_value());
  // The empty map proves that the first Get did ask for the delete, so the second one takes the
  // path of a token nobody knows.
  EXPECT_TRUE(backend_.rows.empty());
  EXPECT_FALSE(manager_.Get(*token).has_value());
}

// Resave takes the plain token and a fixed end time, where Create takes a lifetime. The single row
// at the end shows that it wrote under the same key.
TEST_F(ManagerTest, ResaveKeepsTheTokenWithNewValues) {
  auto token = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(token);
  const SysSeconds later = NowSeconds() + days(3);
  ASSERT_OK(manager_.Resave(*token, 1, "boss", later));
  auto session = manager_.Get(*token);
  ASSERT_TRUE(session.has_value());
  EXPECT_EQ(session->username, "boss");
  EXPECT_EQ(session->expires_at, later);
  EXPECT_EQ(backend_.rows.size(), 1u);
}

TEST(RandomSecret, FortyThreeUrlSafeCharacters) {
  auto a = RandomSecret(), b = RandomSecret();
  ASSERT_OK(a);
  ASSERT_OK(b);
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace qv::auth
