// Opening the database, its schema, the key-value records and the text helpers.
#include <sys/stat.h>

#include <thread>

#include "store/record_json.h"
#include "store/records.h"
#include "store_fixture.h"

namespace qv::store {
namespace {

using qv::testing::SqliteFile;

// The struct starts zeroed, so a failed stat reports a test failure and then returns mode 0. The
// mask drops the file type bits: a directory's 040700 becomes 0700.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(StoreTest, FreshDirectoryHasPrivateModesEveryTableAndTheIndexes) {
  EXPECT_EQ(ModeOf(data_dir()), 0700u);
  EXPECT_EQ(ModeOf(db_path()), 0600u);
  SqliteFile db(db_path());
  // The filter hides objects that SQLite names itself, such as automatic indexes behind UNIQUE
  // columns, so just the schema's own tables and indexes are compared.
  auto rows = db.Rows(
      "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  // The list must be complete and in the query's order, by type and then by name. A new table or
  // index has to be added here at its sorted place.
  std::vector<std::vector<std::string>> want = {{"index", "idx_audit_at"},
                                                {"index", "idx_health_buckets_start"},
                                                {"index", "idx_sessions_expires"},
                                                {"index", "idx_totp_recovery_user"},
                                                {"table", "alert_webhooks"},
                                                {"table", "api_tokens"},
                                                {"table", "audit_log"},
                                                {"table", "cache_settings"},
                                                {"table", "domains"},
                                                {"table", "health_buckets"},
                                                {"table", "kv"},
                                                {"table", "mapping_options"},
                                                {"table", "mapping_protections"},
                                                {"table", "mappings"},
                                                {"table", "sessions"},
                                                {"table", "totp_recovery_codes"},
                                                {"table", "totp_secrets"},
                                                {"table", "tunnels"},
                                                {"table", "users"}};
  EXPECT_EQ(rows, want);
  // sqlite_master keeps the statement's text from the index name onwards as it was written, so
  // even a change of spacing in the schema fails this comparison.
  EXPECT_EQ(db.Scalar("SELECT sql FROM sqlite_master WHERE name = 'idx_sessions_expires'"),
            "CREATE INDEX idx_sessions_expires ON sessions(expires_at)");
}

// The rows go in through plain SQL that names just some of the columns. What is read back for the
// others therefore comes from the schema's defaults and not from code in Store.
TEST_F(StoreTest, ColumnDefaultsMatchTheSchema) {
  SqliteFile db(db_path());
  db.Exec(
      "INSERT INTO mappings(hostname, service, created_at, updated_at) VALUES('h', 's', 't', 't')");
  db.Exec("INSERT INTO domains(name, zone_id, created_at) VALUES('d', 'z', 't')");
  db.Exec("INSERT INTO cache_settings(zone_id, domain_name) VALUES('z', 'd')");
  db.Exec("INSERT INTO users(username, password_hash, updated_at) VALUES('u', 'h', 't')");
  db.Exec("INSERT INTO tunnels(id, name, created_at) VALUES('t', 'n', 't')");
  EXPECT_EQ(
      db.Rows("SELECT enabled, proxied, domain_id, tunnel_id, dns_record_id, kind FROM mappings"),
      (std::vector<std::vector<std::string>>{{"1", "1", "0", "", "", "mapping"}}));
  // "[]" is also what NameServersJSON gives for an empty list, so a defaulted row reads like one
  // saved with no name servers.
  EXPECT_EQ(db.Rows("SELECT status, name_servers FROM domains"),
            (std::vector<std::vector<std::string>>{{"", "[]"}}));
  EXPECT_EQ(db.Rows("SELECT mode, edge_ttl_hours, dev_mode FROM cache_settings"),
            (std::vector<std::vector<std::string>>{{"respect", "4", "0"}}));
  EXPECT_EQ(db.Scalar("SELECT must_change_password FROM users"), "1");
  EXPECT_EQ(db.Scalar("SELECT token FROM tunnels"), "");
}

TEST_F(StoreTest, WriteWaitsForAnotherConnectionsLockInsteadOfFailing) {
  // Another process holds the write lock for a moment, well under the busy timeout.
  SqliteFile other(db_path());
  // IMMEDIATE takes the write lock at once. A plain BEGIN would wait for its first write to do so,
  // and SetSettings would then meet no lock.
  other.Exec("BEGIN IMMEDIATE");
  // The commit has to come from a second thread, because this one is blocked inside SetSettings
  // until the lock is released.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    other.Exec("COMMIT");
  });
  // This must stay an EXPECT: an ASSERT would return before the join, and destroying a thread that
  // is still joinable ends the whole program.
  EXPECT_OK(store_->SetSettings(Settings{.session_secret = "s"}));  // waits, then writes
  release.join();
}

TEST_F(StoreTest, ExistingDirectoryKeepsItsModeAndMissingParentsAreMade) {
  qv::testing::TempDir other;
  // 0755 differs from the 0700 that Open gives to directories it makes, so a changed mode would
  // show.
  ASSERT_EQ(::chmod(other.path().c_str(), 0755), 0);
  ASSERT_TRUE(Store::Open(other.path()).has_value());
  EXPECT_EQ(ModeOf(other.path()), 0755u);
  // None of a, a/b and a/b/c exists yet. The checks below cover the topmost new directory and the
  // last one.
  const std::string deep = other.File("a/b/c");
  ASSERT_TRUE(Store::Open(deep).has_value());
  EXPECT_EQ(ModeOf(other.File("a")), 0700u);
  EXPECT_EQ(ModeOf(deep), 0700u);
}

// The first path is itself a regular file and the second has that file as its parent, so neither
// can become a data directory.
TEST_F(StoreTest, OpenFailsWhenTheDirectoryCannotBeMade) {
  qv::testing::WriteFileText(tmp_.File("file"), "x");
  EXPECT_FALSE(Store::Open(tmp_.File("file")).has_value());
  EXPECT_FALSE(Store::Open(tmp_.File("file/sub")).has_value());
}

TEST_F(StoreTest, ReopeningKeepsEveryRow) {
  ASSERT_OK(store_->SetSettings(Settings{.session_secret = "secret"}));
  ASSERT_OK(store_->EnsureAdmin("admin", "hash"));
  ASSERT_OK(store_->UpsertDomain(Domain{.name = "a.com", .zone_id = "z"}));
  // Reopen destroys the old Store before it opens the next, so the values below can only come from
  // the file and not from memory.
  Reopen();
  EXPECT_EQ(store_->GetSettings()->session_secret, "secret");
  EXPECT_TRUE(store_->GetUserByUsername("admin").has_value());
  EXPECT_TRUE(store_->GetDomainByName("a.com").has_value());
}

TEST_F(StoreTest, FreshStoreHasEmptySettingsAndNoCredential) {
  auto settings = store_->GetSettings();
  ASSERT_OK(settings);
  // Comparing the JSON forms covers all the serialized fields at once. Settings that were never
  // saved read as defaults, while a credential that was never saved is a kNotFound error, so
  // callers must treat the two differently.
  EXPECT_EQ(ToJson(*settings), ToJson(Settings{}));
  EXPECT_ERROR_IS(store_->GetCredential(), ErrorKind::kNotFound);
}

TEST_F(StoreTest, SettingsDocumentIsCompactInDeclarationOrder) {
  Settings s{.session_secret = "sec<>&",
             .remote_panel_enabled = true,
             .remote_panel_hostname = "panel.a.com",
             .default_tunnel_id = "tid",
             .panel_listen_port = "",
             .tunnel_autostart = true};
  ASSERT_OK(store_->SetSettings(s));
  SqliteFile db(db_path());
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'settings'"),
            R"({"session_secret":"sec\u003c\u003e\u0026","remote_panel_enabled":true,)"
            R"("remote_panel_hostname":"panel.a.com","default_tunnel_id":"tid",)"
            R"("panel_listen_port":"","tunnel_autostart":true})");
  // Reading back shows that the escapes are undone, so the secret is again sec<>&.
  auto back = store_->GetSettings();
  ASSERT_OK(back);
  EXPECT_EQ(ToJson(*back), ToJson(s));
}

TEST_F(StoreTest, CredentialLeavesOutEmptyTimestamps) {
  ASSERT_OK(store_->SetCredential(Credential{.api_token = "tok", .account_id = "acc"}));
  SqliteFile db(db_path());
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'credential'"),
            R"({"api_token":"tok","account_id":"acc"})");
  // The second save replaces the document under the same key, and both timestamps now appear after
  // the older fields.
  ASSERT_OK(store_->SetCredential(Credential{.api_token = "tok",
                                             .account_id = "acc",
                                             .verified_at = "2026-01-02T03:04:05Z",
                                             .updated_at = "2026-01-02T03:04:06Z"}));
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'credential'"),
            R"({"api_token":"tok","account_id":"acc","verified_at":"2026-01-02T03:04:05Z",)"
            R"("updated_at":"2026-01-02T03:04:06Z"})");
  auto back = store_->GetCredential();
  ASSERT_OK(back);
  EXPECT_EQ(back->verified_at, "2026-01-02T03:04:05Z");
}

TEST_F(StoreTest, StoredDocumentsAreReadLeniently) {
  struct Case {
    std::string doc;
    bool ok;
    std::string secret;
    bool autostart;
  };
  // Unknown keys are ignored, key names match in any letter case, and null leaves the field at its
  // default. A value of the wrong type, text that is not JSON, or a document that is not an object
  // fails the whole read.
  const Case cases[] = {
      {R"({"session_secret":"s","extra":{"x":1}})", true, "s", false},
      {R"({"SESSION_SECRET":"s","Tunnel_Autostart":true})", true, "s", true},
      {R"({"session_secret":null})", true, "", false},
      {R"({"tunnel_autostart":"yes"})", false, "", false},
      {R"(not json)", false, "", false},
      {R"([1,2])", false, "", false},
  };
  SqliteFile db(db_path());
  for (const auto& c : cases) {
    // Clearing the table first leaves each case with its own document alone. The document is
    // pasted into the SQL between single quotes, so a case must not contain one.
    db.Exec("DELETE FROM kv");
    db.Exec("INSERT INTO kv(key, value) VALUES('settings', '" + c.doc + "')");
    auto settings = store_->GetSettings();
    // This is an ASSERT because the checks below dereference the result. The secret and autostart
    // values of failing cases are never looked at.
    ASSERT_EQ(settings.has_value(), c.ok) << c.doc;
    if (!c.ok) continue;
    EXPECT_EQ(settings->session_secret, c.secret) << c.doc;
    EXPECT_EQ(settings->tunnel_autostart, c.autostart) << c.doc;
  }
}

TEST_F(StoreTest, ExtraSettingsKeyIsDroppedOnTheNextWrite) {
  SqliteFile db(db_path());
  db.Exec(R"(INSERT INTO kv(key, value) VALUES('settings', '{"session_secret":"s","future":1}'))");
  // The update goes through the Settings struct, which has no field for "future", so that key is
  // lost when the document is written again. The known session_secret survives although the
  // callback does not touch it.
  auto updated = store_->UpdateSettings([](Settings& s) {
    s.default_tunnel_id = "t";
    return Status{};
  });
  ASSERT_OK(updated);
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'settings'").find("future"),
            std::string::npos);
  EXPECT_EQ(store_->GetSettings()->session_secret, "s");
}

TEST_F(StoreTest, UpdateSettingsWritesNothingWhenTheChangeFails) {
  ASSERT_OK(store_->SetSettings(Settings{.session_secret = "keep"}));
  // The callback changes its Settings before it returns the error, so this shows that a half-made
  // change is discarded and the stored document stays as it was.
  auto failed = store_->UpdateSettings([](Settings& s) {
    s.session_secret = "lost";
    return Status(std::unexpected(Error("no")));
  });
  EXPECT_FALSE(failed.has_value());
  EXPECT_EQ(store_->GetSettings()->session_secret, "keep");
}

TEST_F(StoreTest, ConcurrentSettingsUpdatesLoseNoChange) {
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto done = store_->UpdateSettings([](Settings& s) {
          // The leading "0" lets the first conversion work on an empty string: "" becomes "0",
          // then 0 + 1 gives "1". Later "0199" is read as decimal 199 and gives "200".
          s.panel_listen_port = std::to_string(std::stoi("0" + s.panel_listen_port) + 1);
          return Status{};
        });
        EXPECT_TRUE(done.has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  // 8 threads with 25 updates each make 200. If two updates ever read the same value, one
  // increment would be lost and the total would fall short.
  EXPECT_EQ(store_->GetSettings()->panel_listen_port, std::to_string(kThreads * kEach));
}

TEST(MaskToken, Table) {
  struct Case {
    std::string token, want;
  };
  // Up to eight characters nothing is shown, since the first four and last four would be the whole
  // token. With nine, "123456789" shows 1234 and 6789 and hides just the 5.
  const Case cases[] = {
      {"", "****"},
      {"12345678", "****"},
      {"123456789", "1234\u20266789"},
      {"abcdefghijklmnop", "abcd\u2026mnop"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskToken(c.token), c.want) << c.token;
}

TEST(NameServers, EncodeTable) {
  using List = std::optional<std::vector<std::string>>;
  EXPECT_EQ(NameServersJSON(List(std::vector<std::string>{})), "[]");
  // A missing list is stored as null and stays distinct from an empty one, which is stored as [].
  // The order of the names is kept, not sorted.
  EXPECT_EQ(NameServersJSON(std::nullopt), "null");
  EXPECT_EQ(NameServersJSON(List({"b.ns.example", "a.ns.example"})),
            R"(["b.ns.example","a.ns.example"])");
  EXPECT_EQ(NameServersJSON(List({"<&>"})), R"(["\u003c\u0026\u003e"])");
}

TEST(NameServers, ParseTable) {
  using List = std::optional<std::vector<std::string>>;
  struct Case {
    std::string text;
    List want;
  };
  // Only the text null gives nullopt. Damaged text, or JSON that is not a list of strings, gives
  // an empty list; one wrong element discards the rest too, so ["a",1] does not yield "a".
  const Case cases[] = {
      {"[]", std::vector<std::string>{}},
      {"null", std::nullopt},
      {R"(["a","b"])", std::vector<std::string>{"a", "b"}},
      {"", std::vector<std::string>{}},
      {"[", std::vector<std::string>{}},
      {R"({"a":1})", std::vector<std::string>{}},
      {R"(["a",1])", std::vector<std::string>{}},
      {R"("a")", std::vector<std::string>{}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNameServers(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace qv::store
