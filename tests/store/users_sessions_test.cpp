// The operator account and the session rows.
#include "store_fixture.h"

namespace qv::store {
namespace {

using namespace std::chrono;
using qv::testing::SqliteFile;

// Only the first call may insert. The second shows that a repeated call does not overwrite the
// password hash, the third that a different name does not add a second account.
TEST_F(StoreTest, EnsureAdminInsertsOnlyIntoAnEmptyTable) {
  ASSERT_OK(store_->EnsureAdmin("admin", "hash1"));
  ASSERT_OK(store_->EnsureAdmin("admin", "hash2"));
  ASSERT_OK(store_->EnsureAdmin("other", "hash3"));
  SqliteFile db(db_path());
  EXPECT_EQ(db.Rows("SELECT id, username, password_hash, must_change_password FROM users"),
            (std::vector<std::vector<std::string>>{{"1", "admin", "hash1", "1"}}));
  auto user = store_->GetUserByUsername("admin");
  ASSERT_OK(user);
  EXPECT_TRUE(user->must_change_password);
  // The stored time has whole seconds and the clock moves on between the insert and this check, so
  // a difference of up to five seconds is accepted.
  EXPECT_LE(abs(user->updated_at - NowSeconds()), seconds(5));
}

TEST_F(StoreTest, EnsureAdminLeavesAnAccountWithAnotherName) {
  SqliteFile db(db_path());
  // The row is put in directly so that the table is not empty but has no "admin". This shows that
  // the decision rests on whether there are any users, not on the name.
  db.Exec("INSERT INTO users(username, password_hash, updated_at) VALUES('root', 'h', 'x')");
  ASSERT_OK(store_->EnsureAdmin("admin", "hash"));
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM users"), "1");
  EXPECT_ERROR_IS(store_->GetUserByUsername("admin"), ErrorKind::kNotFound);
  EXPECT_FALSE(*store_->HasNoUsers());
}

TEST_F(StoreTest, UserLookupsAreExactAndReadFlagsStrictly) {
  SqliteFile db(db_path());
  // User 2 has a flag that is neither 0 nor 1 and a time that cannot be parsed; the lookups must
  // still return the row.
  db.Exec(
      "INSERT INTO users(id, username, password_hash, must_change_password, updated_at) VALUES"
      "(1, 'admin', 'h1', 1, '2026-01-02T03:04:05Z'),"
      "(2, 'two', 'h2', 2, 'damaged'),"
      "(3, 'three', 'h3', 0, '2026-01-02T03:04:05Z')");
  struct Case {
    std::string name;
    bool found;
    bool must_change;
  };
  // Names match exactly, so another letter case or a trailing space finds nothing. Only a stored 1
  // counts as true: the 2 of user "two" reads as false.
  const Case cases[] = {{"admin", true, true}, {"Admin", false, false}, {"admin ", false, false},
                        {"two", true, false},  {"three", true, false},  {"", false, false}};
  for (const auto& c : cases) {
    auto user = store_->GetUserByUsername(c.name);
    EXPECT_EQ(user.has_value(), c.found) << c.name;
    if (!user) {
      EXPECT_TRUE(user.error().Is(ErrorKind::kNotFound)) << c.name;
      continue;
    }
    EXPECT_EQ(user->must_change_password, c.must_change) << c.name;
  }
  auto two = store_->GetUserByID(2);
  ASSERT_OK(two);
  EXPECT_EQ(two->username, "two");
  EXPECT_EQ(two->password_hash, "h2");
  EXPECT_EQ(two->updated_at, SysSeconds{});  // damaged text reads as the zero time
  EXPECT_ERROR_IS(store_->GetUserByID(99), ErrorKind::kNotFound);
}

TEST_F(StoreTest, UpdateUserChangesEverythingOrReportsWhy) {
  SqliteFile db(db_path());
  db.Exec(
      "INSERT INTO users(id, username, password_hash, must_change_password, updated_at) VALUES"
      "(1, 'admin', 'h1', 1, 'old'), (2, 'taken', 'h2', 1, 'old')");
  ASSERT_OK(store_->UpdateUser(1, "boss", "h9", false));
  auto rows = db.Rows(
      "SELECT username, password_hash, must_change_password, updated_at FROM users WHERE id = 1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "boss");
  EXPECT_EQ(rows[0][1], "h9");
  EXPECT_EQ(rows[0][2], "0");
  // The time of the update is not known in advance, so only its form is checked.
  EXPECT_TRUE(ParseTimestamp(rows[0][3]).has_value()) << rows[0][3];

  EXPECT_ERROR_IS(store_->UpdateUser(42, "x", "h", false), ErrorKind::kNotFound);
  // User 2 already has this name. The error must not be kNotFound, so that a caller can tell a
  // taken name from a missing id, and it carries SQLite's own words about the UNIQUE constraint.
  auto clash = store_->UpdateUser(1, "taken", "h", false);
  ASSERT_FALSE(clash.has_value());
  EXPECT_FALSE(clash.error().Is(ErrorKind::kNotFound));
  EXPECT_NE(clash.error().text().find("UNIQUE"), std::string::npos) << clash.error().text();
}

TEST_F(StoreTest, SaveSessionTwiceKeepsOneRowWithTheSecondValues) {
  const SysSeconds t1 = NowSeconds() + hours(1), t2 = NowSeconds() + hours(2);
  ASSERT_OK(store_->SaveSession("tok", 1, "admin", t1));
  // The same token is saved with another user, name and expiry, so a field left out of the
  // replacement would show its old value below.
  ASSERT_OK(store_->SaveSession("tok", 2, "boss", t2));
  SqliteFile db(db_path());
  EXPECT_EQ(db.Rows("SELECT token, user_id, username, expires_at FROM sessions"),
            (std::vector<std::vector<std::string>>{{"tok", "2", "boss", FormatTimestamp(t2)}}));
  auto row = store_->GetSession("tok");
  ASSERT_OK(row);
  EXPECT_EQ(row->user_id, 2);
  EXPECT_EQ(row->expires_at, t2);
}

TEST_F(StoreTest, SessionLookupsAndDeletes) {
  SqliteFile db(db_path());
  // No columns are named, so the values depend on the table's column order: token, user_id,
  // username, expires_at.
  db.Exec(
      "INSERT INTO sessions VALUES('damaged', 1, 'admin', 'yesterday'),"
      "('a', 1, 'admin', '2099-01-01T00:00:00Z'), ('b', 1, 'admin', '2099-01-01T00:00:00Z'),"
      "('c', 2, 'other', '2099-01-01T00:00:00Z')");
  auto damaged = store_->GetSession("damaged");
  ASSERT_OK(damaged);
  // An unreadable expiry does not hide the row; it reads as the zero time, which lies far in the
  // past.
  EXPECT_EQ(damaged->expires_at, SysSeconds{});
  EXPECT_ERROR_IS(store_->GetSession("missing"), ErrorKind::kNotFound);

  // Deleting a token that does not exist counts as success, so callers need not check first.
  EXPECT_OK(store_->DeleteSession("missing"));
  EXPECT_OK(store_->DeleteSession("a"));
  // Token a is already gone, so this removes b and the damaged row, both of user 1. Only c, of
  // user 2, stays.
  EXPECT_OK(store_->DeleteSessionsByUser(1));
  EXPECT_EQ(db.Rows("SELECT token FROM sessions"), (std::vector<std::vector<std::string>>{{"c"}}));
}

TEST_F(StoreTest, DeleteExpiredSessionsComparesTheTextForm) {
  const SysSeconds now = NowSeconds();
  ASSERT_OK(store_->SaveSession("past", 1, "a", now - seconds(1)));
  // The five seconds leave room for a slow run: this session must still be unexpired when the
  // delete happens.
  ASSERT_OK(store_->SaveSession("soon", 1, "a", now + seconds(5)));
  ASSERT_OK(store_->SaveSession("later", 1, "a", now + days(7)));
  ASSERT_OK(store_->DeleteExpiredSessions());
  SqliteFile db(db_path());
  EXPECT_EQ(db.Rows("SELECT token FROM sessions ORDER BY token"),
            (std::vector<std::vector<std::string>>{{"later"}, {"soon"}}));
}

TEST_F(StoreTest, DeleteOldestSessionsKeepsTheNewestOfThatUserOnly) {
  const SysSeconds later = NowSeconds() + hours(1);
  // All four get the same expiry, so only the order of saving can decide which of them is oldest.
  for (const char* token : {"a1", "a2", "a3", "a4"}) {
    ASSERT_OK(store_->SaveSession(token, 1, "admin", later));
  }
  ASSERT_OK(store_->SaveSession("b1", 2, "other", later));
  // Saving a token again (a rename, a password change) keeps its place in the order.
  ASSERT_OK(store_->SaveSession("a1", 1, "boss", later + hours(1)));
  // User 1 has a1 to a4 and keeps two, so a1 and a2 go. Had the second save moved a1 to the end,
  // a4 and a1 would remain instead. User 2's b1 does not count towards the limit.
  ASSERT_OK(store_->DeleteOldestSessions(1, 2));
  SqliteFile db(db_path());
  EXPECT_EQ(db.Rows("SELECT token FROM sessions ORDER BY token"),
            (std::vector<std::vector<std::string>>{{"a3"}, {"a4"}, {"b1"}}));
}

}  // namespace
}  // namespace qv::store
