// The audit log through the real server: what each kind of change leaves (who, what, from
// where, how it ended), that no secret ever enters it, its filters and pages, and its
// pruning to 90 days and 20,000 entries.
#include <gtest/gtest.h>

#include <fstream>

#include "auth/totp.h"
#include "core/timestamp.h"
#include "store/store.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Shared by the stored setting and the Host header, which have to match for the request to count
// as remote.
constexpr char kAuditRemoteHost[] = "panel.example.com";

// Built by the JSON library, so quotes or backslashes in either value are escaped properly.
std::string AuditLoginBody(const std::string& user, const std::string& password) {
  return json{{"username", user}, {"password", password}}.dump();
}

// The entries of the log, newest first, as the API lists them with `query`.
json AuditEntries(const HttpClient& client, const std::string& query = "") {
  // `query` is appended as it stands, so it must bring its own "?". Reading the log adds no entry,
  // so repeated calls in one test see the same counts.
  auto res = client.Get("/api/audit" + query);
  EXPECT_EQ(res.status, 200) << query << ": " << res.body;
  return res.Json()["entries"];
}

// The newest entry of `actor` on `method` `route` that answered `status`; null when none.
json FindEntry(const json& entries, const std::string& method, const std::string& route,
               int status, const std::string& actor) {
  // The entries come newest first, so the first match is the newest.
  for (const auto& e : entries) {
    if (e["method"] == method && e["route"] == route && e["status"] == status &&
        e["actor"] == actor) {
      return e;
    }
  }
  // Turns into a JSON null. Callers have to test is_null() before they read fields from the
  // result.
  return nullptr;
}

// Logging in for session_ leaves an entry of its own, so a test's log starts with one successful
// login by admin. The counts below include it.
class AuditLogTest : public ::testing::Test {
 protected:
  HttpClient Session() const { return panel_.client().WithBearer(session_); }

  // Must be declared before session_ and db_, whose initializers use it.
  PanelProcess panel_;
  std::string session_ = LoginToken(panel_.client());
  SqliteFile db_{panel_.db_path()};
};

TEST_F(AuditLogTest, EachChangeSaysWhoWhatFromWhereAndHowItEnded) {
  // The settings and the mapping below are written through the store instead of the API, so the
  // preparation adds nothing to the log that is counted later.
  auto store = store::Store::Open(panel_.data_dir());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->UpdateSettings([](store::Settings& s) {
    s.remote_panel_enabled = true;
    s.remote_panel_hostname = kAuditRemoteHost;
    return Status{};
  }));
  store::Mapping seeded;
  seeded.hostname = "old.example.com";
  seeded.service = "http://127.0.0.1:9";
  seeded.kind = store::kKindMapping;
  auto seeded_id = (*store)->UpsertMapping(seeded);
  ASSERT_TRUE(seeded_id.has_value());

  // Makes the request arrive as a remote one from 203.0.113.9. Requests without these headers are
  // logged with 127.0.0.1.
  const HeaderList tunnel = {{"Host", kAuditRemoteHost}, {"CF-Connecting-IP", "203.0.113.9"}};
  const HttpClient anonymous = panel_.client();
  ASSERT_EQ(anonymous.Post("/api/login", AuditLoginBody("admin", "wrong"), tunnel).status, 401);
  ASSERT_EQ(panel_.client().Post("/api/login", AuditLoginBody("nobody", "wrong")).status, 401);
  auto made = Session().Post("/api/tokens", R"({"name": "deploy", "scope": "full"})");
  ASSERT_EQ(made.status, 200);
  const HttpClient deploy = panel_.client().WithBearer(made.Json().value("token", ""));
  auto reader_made = Session().Post("/api/tokens", R"({"name": "monitor", "scope": "read"})");
  const HttpClient monitor = panel_.client().WithBearer(reader_made.Json().value("token", ""));
  ASSERT_EQ(monitor.Post("/api/mappings", "{}").status, 403);
  ASSERT_EQ(deploy.Post("/api/mappings", "{").status, 400);
  const std::string seeded_path = "/api/mappings/" + std::to_string(*seeded_id);
  // The status isn't checked here, so the entry is later looked up by its route and method instead
  // of with FindEntry, which needs a status.
  deploy.Do("DELETE", seeded_path);
  // A refused token is still an attempt and leaves an entry with an empty actor, unlike the
  // request with no credential below.
  ASSERT_EQ(panel_.client().WithBearer("qv_" + std::string(43, 'x')).Put("/api/cache", "{}").status,
            401);
  // Nobody and nothing: no entry.
  ASSERT_EQ(panel_.client().Post("/api/mappings", "{}").status, 401);
  ASSERT_EQ(Session().Get("/api/mappings").status, 200);

  const json entries = AuditEntries(Session());
  // The fixture's login, two failed logins, two tokens made, the 403, the 400, the delete and the
  // refused token make nine. The anonymous POST and the GET add none. Stopping here on a different
  // size also protects the index 8 used at the end.
  ASSERT_EQ(entries.size(), 9u) << entries.dump(1);
  struct Expected {
    std::string method, route;
    int status;
    std::string actor, address, kind, object_name;
  };
  // A failed login names its actor only if the account exists: "admin" is recorded, while "nobody"
  // leaves an empty actor. Tokens appear as "token:" and their name. Two entries match POST
  // /api/tokens with 200, and FindEntry returns the newer one, hence "monitor" and not "deploy".
  const Expected expected[] = {
      {"POST", "/api/login", 200, "admin", "127.0.0.1", "login", ""},
      {"POST", "/api/login", 401, "admin", "203.0.113.9", "login", ""},
      {"POST", "/api/login", 401, "", "127.0.0.1", "login", ""},
      {"POST", "/api/tokens", 200, "admin", "127.0.0.1", "tokens", "monitor"},
      {"POST", "/api/mappings", 403, "token:monitor", "127.0.0.1", "mappings", ""},
      {"POST", "/api/mappings", 400, "token:deploy", "127.0.0.1", "mappings", ""},
      {"PUT", "/api/cache", 401, "", "127.0.0.1", "cache", ""},
  };
  for (const Expected& e : expected) {
    const json entry = FindEntry(entries, e.method, e.route, e.status, e.actor);
    // Stops here when nothing was found, since the fields below can't be read from a null entry.
    ASSERT_FALSE(entry.is_null()) << e.method << " " << e.route << " " << e.status << " "
                                  << e.actor;
    EXPECT_EQ(entry["address"], e.address) << e.route << " " << e.status;
    EXPECT_EQ(entry["kind"], e.kind) << e.route;
    // `ok` follows from the status: 200 gives true; 400, 401 and 403 give false.
    EXPECT_EQ(entry["ok"], e.status < 400) << e.route;
    // An empty name in the table means that it isn't compared.
    if (!e.object_name.empty()) EXPECT_EQ(entry["object_name"], e.object_name) << e.route;
    EXPECT_FALSE(entry.value("at", "").empty());
  }
  // A deleted object is named as it was before the change.
  bool deleted_named = false;
  for (const auto& e : entries) {
    // The route is logged as its pattern, with the id kept apart in object_id as text. That way
    // entries for different mappings share one route.
    if (e["route"] == "/api/mappings/{id}" && e["method"] == "DELETE") {
      EXPECT_EQ(e["object_id"], std::to_string(*seeded_id));
      EXPECT_EQ(e["object_name"], "old.example.com");
      EXPECT_EQ(e["actor"], "token:deploy");
      deleted_named = true;
    }
  }
  // Without this flag the checks in the loop would pass unseen if no entry for the delete existed.
  EXPECT_TRUE(deleted_named) << entries.dump(1);
  // Newest first.
  EXPECT_GT(entries[0].value("id", 0), entries[8].value("id", 0));
}

// Makes seven entries for the cases to divide: the fixture's login, five tokens made and one token
// refused.
TEST_F(AuditLogTest, FiltersAndPages) {
  for (int i = 0; i < 5; ++i) {
    Session().Post("/api/tokens", json{{"name", "t" + std::to_string(i)}}.dump());
  }
  // The empty name is refused, which gives the one failed entry that the outcome filters need.
  Session().Post("/api/tokens", R"({"name": ""})");
  // An hour on either side of now leaves room for a slow run: the entries are sure to fall between
  // the two.
  const std::string later = FormatTimestamp(NowSeconds() + std::chrono::hours(1));
  const std::string earlier = FormatTimestamp(NowSeconds() - std::chrono::hours(1));
  struct Case {
    std::string query;
    size_t count;
  };
  // Six entries are of kind tokens, one of them failed. The five good ones and the login make six
  // with outcome ok. Filters combine, so kind=tokens with outcome=failed leaves one. With limit=4
  // the six split into a page of four and, at offset 4, a page of two.
  const Case cases[] = {
      {"", 7},
      {"?kind=tokens", 6},
      {"?kind=login", 1},
      {"?kind=tokens&outcome=failed", 1},
      {"?outcome=ok", 6},
      {"?actor=admin", 7},
      {"?actor=token:x", 0},
      {"?from=" + earlier, 7},
      {"?from=" + later, 0},
      {"?to=" + earlier, 0},
      {"?kind=tokens&limit=4", 4},
      {"?kind=tokens&limit=4&offset=4", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AuditEntries(Session(), c.query).size(), c.count) << c.query;
  }
  auto page = Session().Get("/api/audit?kind=tokens&limit=4&offset=4").Json();
  // The total counts the matches before paging: 6, although this page holds only 2.
  EXPECT_EQ(page["total"], 6);
  // Login is listed even though the query asks for tokens, so the choices on offer don't shrink
  // with the filter.
  EXPECT_EQ(page["kinds"], json::array({"login", "tokens"}));
  EXPECT_EQ(page["actors"], json::array({"admin"}));
  // Limits of 0 and 201, month 13 and the unknown outcome are refused instead of being corrected
  // or ignored.
  for (const std::string bad : {"?from=yesterday", "?to=2026-13-01T00:00:00Z", "?limit=0",
                                "?limit=201", "?offset=-1", "?limit=x", "?outcome=maybe"}) {
    EXPECT_EQ(Session().Get("/api/audit" + bad).status, 400) << bad;
  }
}

// Sends each sort of secret through a route that is logged, then searches the table for all of
// them. Most answers aren't checked, because a refused request must keep its secrets out of the
// log as well.
TEST_F(AuditLogTest, NoSecretEverEntersTheLog) {
  ASSERT_EQ(panel_.client().Post("/api/login", AuditLoginBody("admin", "guess-one-2")).status, 401);
  auto made = Session().Post("/api/tokens", R"({"name": "deploy", "scope": "full"})");
  const std::string token = made.Json().value("token", "");
  ASSERT_FALSE(token.empty());
  const HttpClient deploy = panel_.client().WithBearer(token);
  deploy.Put("/api/remote-panel", R"({"enabled": false})");
  auto enrol = Session().Post("/api/account/totp/enroll", "{}");
  const std::string secret = enrol.Json().value("secret", "");
  ASSERT_FALSE(secret.empty());
  // The step is the number of whole 30-second periods since the epoch: seconds 60 to 89 all give
  // step 2. The code is worked out just before it is sent, so that it belongs to the current
  // period.
  const std::string code = auth::TotpCode(*auth::Base32Decode(secret),
                                          NowSeconds().time_since_epoch().count() / 30);
  Session().Post("/api/account/totp/confirm", json{{"code", code}}.dump());
  Session().Put("/api/account", json{{"current_password", kAdminPassword},
                                     {"new_password", "second-password-9"}}
                                    .dump());
  // Sends the new password without a code. Whatever the login answers, the password must not be
  // logged.
  panel_.client().Post("/api/login", AuditLoginBody("admin", "second-password-9"));

  // Reads the table itself instead of the API, so columns that the API may not show are searched
  // too.
  const auto rows = db_.Rows("SELECT * FROM audit_log");
  // Two logins besides the fixture's, the token, the remote panel, enrolling, confirming and the
  // account change make eight entries with the fixture's login. Without this check an empty table
  // would pass the search.
  ASSERT_GE(rows.size(), 8u);
  std::string table;
  for (const auto& row : rows) {
    // The line break keeps the end of one column and the start of the next from forming a match
    // that neither holds.
    for (const auto& column : row) table += column + "\n";
  }
  // No text here may be empty, since find("") returns 0 and would look like a hit. That is why the
  // token and the TOTP secret are checked above.
  for (const std::string& secret_text :
       {std::string(kAdminPassword), std::string("guess-one-2"), std::string("second-password-9"),
        token, token.substr(3), secret, code, session_}) {
    EXPECT_EQ(table.find(secret_text), std::string::npos) << secret_text;
  }
}

// Doesn't use the fixture, because the rows must be in the database before the panel starts.
TEST(AuditLogPruning, KeepsNinetyDaysAndTwentyThousandEntries) {
  TempDir dir;
  const std::string data = dir.path() + "/data";
  {
    // Opening the store once creates the tables. The block closes it before the rows are written
    // through a separate handle.
    auto store = store::Store::Open(data);
    ASSERT_TRUE(store.has_value());
  }
  const auto now = NowSeconds();
  // 91 and 89 days lie on either side of the 90-day limit, with a day to spare each way.
  const std::string old_time = FormatTimestamp(now - std::chrono::days(91));
  const std::string recent = FormatTimestamp(now - std::chrono::days(89));
  {
    // In a block of its own, so that the handle is closed before the panel opens the file.
    SqliteFile db(data + "/quorvane.db");
    // 30 entries past the age limit, then 20,100 within it: both limits cut.
    db.Exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20130) "
        "INSERT INTO audit_log(at, actor, address, method, route, kind, status) "
        "SELECT CASE WHEN i <= 30 THEN '" +
        old_time + "' ELSE '" + recent +
        "' END, 'seed', '127.0.0.1', 'POST', '/api/x', 'x', 200 FROM n");
  }
  PanelOptions options;
  options.data_dir = data;
  PanelProcess panel(options);
  SqliteFile db(panel.db_path());
  // Trimmed at the start, to the newest 20,000, none older than 90 days.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM audit_log"), "20000");
  // The times are compared as text, which works because FormatTimestamp wrote both sides in the
  // same form.
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM audit_log WHERE at < '" + recent + "'"), "0");
  // Ids 1 to 30 fell to the age limit and 31 to 130 to the count limit, so 131 is the smallest
  // left.
  EXPECT_EQ(db.Scalar("SELECT MIN(id) FROM audit_log"), "131");

  // Growth while running is trimmed by the writer: the first entry it adds prunes.
  db.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
      "INSERT INTO audit_log(at, actor, address, method, route, kind, status) "
      "SELECT '" + recent + "', 'seed', '127.0.0.1', 'POST', '/api/x', 'x', 200 FROM n");
  // The login adds the entry that sets off the pruning: 20,000 and 500 rows plus this one are cut
  // back to 20,000.
  ASSERT_FALSE(LoginToken(panel.client()).empty());
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM audit_log"), "20000");
  // The login's own entry survives as the newest, so the cut was made at the old end.
  EXPECT_EQ(db.Scalar("SELECT actor FROM audit_log ORDER BY id DESC LIMIT 1"), "admin");
}

}  // namespace
}  // namespace qv::testing
