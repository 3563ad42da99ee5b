// Sessions: random tokens, digests in the backend, fixed expiry, cookies, token lookup.
#include "auth/session_manager.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>

#include "core/random.h"
#include "store/session_backend.h"
#include "support/assertions.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::auth {
namespace {

using namespace std::chrono;

// An in-memory backend that can fail on demand and shows what it was given.
class MemoryBackend final : public SessionBackend {
 public:
  Status SaveSession(const std::string& key, int64_t user_id, const std::string& username,
                     SysSeconds expires) override {
    std::lock_guard lock(mu);
    if (fail_save) return Fail("disk full");
    rows[key] = StoredSession{user_id, username, expires};
    return {};
  }
  Result<StoredSession> GetSession(const std::string& key) override {
    std::lock_guard lock(mu);
    if (fail_get) return Fail("io error");
    auto it = rows.find(key);
    if (it == rows.end()) return Fail(Error::NotFound());
    return it->second;
  }
  Status DeleteSession(const std::string& key) override {
    std::lock_guard lock(mu);
    rows.erase(key);
    if (fail_delete) return Fail("io error");
    return {};
  }
  Status DeleteExpiredSessions() override { return {}; }
  Status DeleteOldestSessions(int64_t, int) override { return {}; }

  std::mutex mu;  // guards everything below
  std::map<std::string, StoredSession> rows;
  bool fail_save = false, fail_get = false, fail_delete = false;
};

class ManagerTest : public ::testing::Test {
 protected:
  MemoryBackend backend_;
  Manager manager_{"secret", &backend_};
};

TEST_F(ManagerTest, CreateStoresOnlyTheDigestWithASevenDayExpiry) {
  const SysSeconds before = NowSeconds();
  auto token = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_EQ(
      token->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  ASSERT_EQ(backend_.rows.size(), 1u);
  const auto& [key, row] = *backend_.rows.begin();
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
    EXPECT_GE(session->expires_at, NowSeconds() + days(7) - seconds(5));
  }
  auto shortlived = manager_.Create(1, "admin", seconds(60));
  EXPECT_LE(manager_.Get(*shortlived)->expires_at, NowSeconds() + seconds(60));
}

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

  backend_.fail_get = true;
  EXPECT_FALSE(manager_.Get(*b).has_value());
}

TEST_F(ManagerTest, ExpiredSessionIsDeletedOnUse) {
  auto token = manager_.Create(1, "admin", kSessionLifetime);
  ASSERT_OK(token);
  backend_.rows[SessionKey(*token)].expires_at = NowSeconds() - seconds(1);
  backend_.fail_delete = true;  // a failing delete does not change the answer
  EXPECT_FALSE(manager_.Get(*token).has_value());
  EXPECT_TRUE(backend_.rows.empty());
  EXPECT_FALSE(manager_.Get(*token).has_value());
}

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

// Sessions kept in a real store file.
class SessionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(tmp.path());
    ASSERT_OK(opened);
    store_ = std::move(*opened);
    backend_ = std::make_unique<store::SessionBackend>(*store_);
    manager_ = std::make_unique<Manager>("secret", backend_.get());
  }

  qv::testing::TempDir tmp;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<store::SessionBackend> backend_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(SessionStore, ExpiredRowInTheDatabaseIsDeletedOnUse) {
  Manager& manager = *manager_;
  auto token = manager.Create(3, "admin", kSessionLifetime);
  ASSERT_OK(token);
  qv::testing::SqliteFile db(tmp.File("quorvane.db"));
  EXPECT_EQ(db.Scalar("SELECT token FROM sessions"), Sha256Hex(*token));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions WHERE token = '" + *token + "'"), "0");
  db.Exec("UPDATE sessions SET expires_at = '" + FormatTimestamp(NowSeconds() - seconds(1)) + "'");
  EXPECT_FALSE(manager.Get(*token).has_value());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions"), "0");
}

TEST_F(SessionStore, TheFiftyFirstSessionOfAUserEndsTheOldest) {
  Manager& manager = *manager_;
  auto other = manager.Create(2, "other", kSessionLifetime);
  ASSERT_OK(other);
  std::vector<std::string> tokens;
  for (int i = 0; i < kMaxSessionsPerUser + 1; ++i) {
    auto token = manager.Create(1, "admin", kSessionLifetime);
    ASSERT_OK(token);
    tokens.push_back(*token);
  }
  EXPECT_EQ(kMaxSessionsPerUser, 50);
  EXPECT_FALSE(manager.Get(tokens[0]).has_value());
  for (size_t i = 1; i < tokens.size(); ++i) EXPECT_TRUE(manager.Get(tokens[i])) << i;
  // Another user's session is not one of the user's.
  EXPECT_TRUE(manager.Get(*other).has_value());
  qv::testing::SqliteFile db(tmp.File("quorvane.db"));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM sessions"), "51");
}

TEST(Cookies, AttributeStringsInOrder) {
  Manager manager("secret", nullptr);
  http::Response plain, secure, cleared;
  manager.SetCookie(plain, "TOKEN", false);
  manager.SetCookie(secure, "TOKEN", true);
  manager.ClearCookie(cleared);
  EXPECT_EQ(http::FromBeast(plain.headers["Set-Cookie"]),
            "quorv_session=TOKEN; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(http::FromBeast(secure.headers["Set-Cookie"]),
            "quorv_session=TOKEN; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  EXPECT_EQ(http::FromBeast(cleared.headers["Set-Cookie"]),
            "quorv_session=; Path=/; Max-Age=0; HttpOnly");
}

TEST(TokenFromRequest, CookieFirstThenExactBearer) {
  struct Case {
    std::vector<std::string> cookies;
    std::vector<std::string> authorization;
    std::string want;
  };
  const Case cases[] = {
      {{}, {}, ""},
      {{"quorv_session=C"}, {}, "C"},
      {{"quorv_session=C"}, {"Bearer B"}, "C"},
      {{"quorv_session="}, {"Bearer B"}, "B"},
      {{"other=1; quorv_session=C; x=2"}, {}, "C"},
      {{"quorv_session=\"C\""}, {}, "C"},
      {{"a=1", "quorv_session=C2"}, {}, "C2"},
      {{"quorv_session=first; quorv_session=second"}, {}, "first"},
      {{"quorv_sessionx=C"}, {"Bearer B"}, "B"},
      {{}, {"Bearer B"}, "B"},
      {{}, {"bearer B"}, ""},
      {{}, {"BEARER B"}, ""},
      {{}, {"Bearer "}, ""},
      {{}, {"Bearer"}, ""},
      {{}, {"Bearer  B"}, " B"},
      {{}, {"Basic dXNlcjpwYXNz"}, ""},
      {{}, {"Bearer first", "Bearer second"}, "first"},
  };
  for (const auto& c : cases) {
    http::Request req;
    for (const auto& v : c.cookies) req.headers.insert("Cookie", v);
    for (const auto& v : c.authorization) req.headers.insert("Authorization", v);
    EXPECT_EQ(TokenFromRequest(req), c.want) << (c.cookies.empty() ? "" : c.cookies[0]) << " | "
                                             << (c.authorization.empty() ? "" : c.authorization[0]);
  }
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
