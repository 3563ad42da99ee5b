// API tokens through the real server: made, listed, used and revoked; the scope enforced;
// every refused token answered alike and counted by the login throttle; the routes of the
// account's own credentials closed to tokens; many requests with one token at once.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "core/sha256.h"
#include "store/store.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Used both for the stored remote panel hostname and for the Host header in the throttle test, so
// the two can't drift apart.
constexpr char kTokenRemoteHost[] = "panel.example.com";

// Each test gets a new fixture, so tokens, failure counts and settings don't carry over from one
// test to the next.
class ApiTokensTest : public ::testing::Test {
 protected:
  HttpClient Session() const { return panel_.client().WithBearer(session_); }
  // Sends the token in the same header that Session() uses for the session, so the server has to
  // tell the two apart by the value alone.
  HttpClient WithToken(const std::string& token) const {
    return panel_.client().WithBearer(token);
  }

  // Makes a token; its answer (200 expected).
  json Create(const std::string& name, const std::string& scope,
              std::optional<int> days = std::nullopt) {
    // Without `days` the key is left out of the body, so the server sees a request with no expiry
    // instead of a null one.
    json body{{"name", name}, {"scope", scope}};
    if (days) body["expires_in_days"] = *days;
    auto res = Session().Post("/api/tokens", body.dump());
    // EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    // After a failure the test goes on with whatever was answered.
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json();
  }
  std::string NewToken(const std::string& name, const std::string& scope) {
    // An answer without a token gives "" here. Create has already reported the failure by then.
    return Create(name, scope).value("token", "");
  }
  // Has to ask with the session: tokens of either scope get 403 on this route.
  json List() { return Session().Get("/api/tokens").Json()["tokens"]; }

  // Must stay the first member: the initializers of session_ and db_ below call into it. Members
  // are destroyed in reverse, so the database handle closes before the panel goes away.
  PanelProcess panel_;
  std::string session_ = LoginToken(panel_.client());
  SqliteFile db_{panel_.db_path()};
};

// Follows one token through its life in order. The empty last_used_at must be checked before the
// token's first request, and the list must be read while the token still exists.
TEST_F(ApiTokensTest, MadeShownOnceUsedAndRevokedAtOnce) {
  const json made = Create("deploy", "full", 30);
  const std::string token = made.value("token", "");
  // regex_match needs the whole string to fit, so the token is exactly the three characters of the
  // prefix plus 43 more, with nothing after them.
  EXPECT_TRUE(std::regex_match(token, std::regex("qv_[A-Za-z0-9_-]{43}"))) << token;
  EXPECT_EQ(made["name"], "deploy");
  EXPECT_EQ(made["scope"], "full");
  // Set because the token was made with 30 days.
  EXPECT_NE(made.value("expires_at", ""), "");
  EXPECT_EQ(made["last_used_at"], "");

  // The list never shows the secret again; the store holds only its digest.
  const json listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_FALSE(listed[0].contains("token"));
  EXPECT_EQ(listed[0]["name"], "deploy");
  // The digest covers the whole token, prefix included. The query needs no WHERE because this
  // token is the only row.
  EXPECT_EQ(db_.Scalar("SELECT token_hash FROM api_tokens"), Sha256Hex(token));
  // Searches the raw bytes of the database file, so the secret would also be found outside the
  // token_hash column.
  std::ifstream file(panel_.db_path(), std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(file), {}};
  EXPECT_EQ(bytes.find(token), std::string::npos);
  // Drops "qv_", so that a secret stored without its prefix is found too.
  EXPECT_EQ(bytes.find(token.substr(3)), std::string::npos);

  auto me = WithToken(token).Get("/api/me");
  ASSERT_EQ(me.status, 200) << me.body;
  EXPECT_EQ(me.Json()["username"], "admin");
  // The request to /api/me just above is the first use, so the time that was empty at creation
  // must now be set.
  EXPECT_NE(List()[0].value("last_used_at", ""), "");

  const std::string path = "/api/tokens/" + std::to_string(made.value("id", 0));
  EXPECT_EQ(Session().Do("DELETE", path).status, 200);
  // Asked straight after the delete: a server that went on accepting a remembered token for a
  // while would fail here.
  EXPECT_EQ(WithToken(token).Get("/api/me").status, 401);
  // A second delete finds no token, so revoking removes the entry instead of only marking it.
  EXPECT_EQ(Session().Do("DELETE", path).ErrorText(), "令牌不存在");
  EXPECT_TRUE(List().empty());
}

TEST_F(ApiTokensTest, ReadScopeReadsAndIsRefusedEveryWrite) {
  const std::string reader = NewToken("monitor", "read");
  const std::string writer = NewToken("deploy", "full");
  EXPECT_EQ(WithToken(reader).Get("/api/mappings").status, 200);
  EXPECT_EQ(WithToken(reader).Get("/api/overview").status, 200);
  EXPECT_EQ(WithToken(reader).Get("/api/audit").status, 200);
  struct Case {
    const char* method;
    const char* path;
  };
  // This test makes no mapping or domain, and "{}" is no useful body. A 403 instead of 404 or 400
  // therefore shows that the scope is judged before the handler looks at the path's id or the
  // body. Logging out counts as a write too.
  for (const Case& c : {Case{"POST", "/api/mappings"}, Case{"PUT", "/api/mappings/1"},
                        Case{"DELETE", "/api/domains/1"}, Case{"POST", "/api/logout"},
                        Case{"PUT", "/api/remote-panel"}}) {
    auto res = WithToken(reader).Do(c.method, c.path, "{}");
    EXPECT_EQ(res.status, 403) << c.method << " " << c.path;
    EXPECT_EQ(res.ErrorText(), "只读令牌不能进行修改") << c.method << " " << c.path;
  }
  // The full scope reaches the handler, which judges the body.
  EXPECT_EQ(WithToken(writer).Post("/api/mappings", "{").status, 400);
  EXPECT_EQ(WithToken(writer).Put("/api/remote-panel", R"({"enabled": false})").status, 200);
}

TEST_F(ApiTokensTest, EveryRefusedTokenAnswersLikeNone) {
  const std::string revoked = NewToken("old", "full");
  // Only one token exists at this point, so index 0 is the one to revoke.
  const int revoked_id = List()[0].value("id", 0);
  ASSERT_EQ(Session().Do("DELETE", "/api/tokens/" + std::to_string(revoked_id)).status, 200);
  const std::string expired = NewToken("short-lived", "full");
  // Written straight to the database because the API takes no lifetime shorter than one day.
  db_.Exec("UPDATE api_tokens SET expires_at = '2020-01-01T00:00:00Z' WHERE name = 'short-lived'");
  const std::string unknown = "qv_" + std::string(43, 'A');
  // A request with no credential at all. Its body is the reference for the refusals below, so an
  // answer that hinted at the reason would differ from it.
  const auto stranger = panel_.client().Get("/api/mappings");
  ASSERT_EQ(stranger.status, 401);
  // In order: well formed but unknown, revoked, expired, too short, one character too long, and
  // the right length with characters outside the alphabet. These six failures stay below the eight
  // that lock an address, so each one still gets 401 and not 429.
  for (const std::string& token : {unknown, revoked, expired, std::string("qv_short"),
                                   revoked + "x", std::string("qv_") + std::string(43, '!')}) {
    auto res = WithToken(token).Get("/api/mappings");
    EXPECT_EQ(res.status, 401) << token;
    EXPECT_EQ(res.body, stranger.body) << token;
  }
  // The reason that the client isn't told goes to the panel's stderr, for the operator.
  EXPECT_TRUE(panel_.WaitForStderr("(api token: expired token \"short-lived\")"));
  EXPECT_TRUE(panel_.WaitForStderr("(api token: malformed token)"));
  // The list still shows the expired token, marked, for the operator to revoke.
  const json listed = List();
  // Just the expired token is left, since the revoked one is gone from the list.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["expired"], true);
}

TEST_F(ApiTokensTest, WrongTokensAreThrottledLikeFailedLogins) {
  // A second Store on the data directory of the running panel. The requests below depend on the
  // panel taking up these settings without a restart.
  auto store = store::Store::Open(panel_.data_dir());
  ASSERT_TRUE(store.has_value());
  ASSERT_TRUE((*store)->UpdateSettings([](store::Settings& s) {
    s.remote_panel_enabled = true;
    s.remote_panel_hostname = kTokenRemoteHost;
    return Status{};
  }));
  const std::string token = NewToken("deploy", "read");
  // With the remote hostname as Host, the request is counted under the address in
  // CF-Connecting-IP. Without these headers it comes from the loopback address, which keeps its
  // own count.
  auto from = [&](const std::string& address, const std::string& bearer) {
    return WithToken(bearer).Get("/api/mappings",
                                 {{"Host", kTokenRemoteHost}, {"CF-Connecting-IP", address}});
  };
  for (int i = 0; i < 8; ++i) {
    // 'a' + i runs from 'a' to 'h', which makes eight different well-formed tokens. The eighth
    // still gets 401; the lock shows from the next request on.
    ASSERT_EQ(from("203.0.113.5", "qv_" + std::string(43, 'a' + i)).status, 401) << i;
  }
  // The address is locked for tokens and logins alike, whatever the token.
  auto locked = from("203.0.113.5", token);
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.ErrorText(), "登录失败次数过多，请稍后再试");
  // The password is right and no login has failed from this address, so a 429 can only come from
  // the failed tokens.
  auto login = panel_.client().Post(
      "/api/login", json{{"username", "admin"}, {"password", kAdminPassword}}.dump(),
      {{"Host", kTokenRemoteHost}, {"CF-Connecting-IP", "203.0.113.5"}});
  EXPECT_EQ(login.status, 429);
  // The same token works from another address and from loopback, so the lock lies on the address
  // and not on the token.
  EXPECT_EQ(from("203.0.113.6", token).status, 200);
  EXPECT_EQ(WithToken(token).Get("/api/mappings").status, 200);
  // The quoted user name is empty because a refused token names no account.
  EXPECT_TRUE(panel_.WaitForStderr(
      "authentication locked from 203.0.113.5 for \"\" (8 failures from this address"));
  // Sessions that ended are no guesses: a script that still sends one is not locked out.
  for (int i = 0; i < 10; ++i) {
    // Without the "qv_" prefix the value is taken for a session. Ten requests are more than the
    // eight that lock an address, so if they counted, the token request after the loop would get
    // 429.
    ASSERT_EQ(panel_.client().WithBearer(std::string(43, 'B')).Get("/api/me").status, 401);
  }
  EXPECT_EQ(WithToken(token).Get("/api/me").status, 200);
}

// Both scopes are tried, since even the full one must not reach these routes.
TEST_F(ApiTokensTest, TokensNeverReachTheAccountsOwnCredentials) {
  const std::string full = NewToken("deploy", "full");
  const std::string read = NewToken("monitor", "read");
  struct Case {
    const char* method;
    const char* path;
    const char* body;
  };
  // /api/account is tried with POST as well as PUT, so the refusal isn't tied to the one method
  // that changes the account.
  const Case cases[] = {
      {"GET", "/api/tokens", ""},
      {"POST", "/api/tokens", R"({"name": "more", "scope": "full"})"},
      {"DELETE", "/api/tokens/1", ""},
      {"PUT", "/api/account",
       R"({"current_password": "first-password", "new_password": "x12345"})"},
      {"POST", "/api/account", R"({"username": "mallory"})"},
      {"GET", "/api/account/totp", ""},
      {"POST", "/api/account/totp/enroll", "{}"},
      {"POST", "/api/account/totp/disable", R"({"password": "first-password"})"},
      {"POST", "/api/backup", R"({"password": "first-password"})"},
  };
  // Two tokens times nine cases make 18 refusals from one address. All of them are 403, so a valid
  // token on a closed route doesn't count towards the lock at eight failures.
  for (const std::string& token : {full, read}) {
    for (const Case& c : cases) {
      auto res = WithToken(token).Do(c.method, c.path, c.body);
      EXPECT_EQ(res.status, 403) << c.method << " " << c.path;
      EXPECT_EQ(res.ErrorText(), "API 令牌不能用于此操作，请登录控制台") << c.path;
    }
  }
  // Looks for side effects behind the 403s: no token "more" was made, none was deleted, and the
  // user name is unchanged.
  EXPECT_EQ(List().size(), 2u);
  EXPECT_EQ(Session().Get("/api/me").Json()["username"], "admin");
}

TEST_F(ApiTokensTest, AChangedPasswordLeavesTokensWorking) {
  const std::string token = NewToken("deploy", "full");
  // Goes through the session because tokens are refused on this route.
  auto changed = Session().Put(
      "/api/account",
      json{{"current_password", kAdminPassword}, {"new_password", "second-password"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(WithToken(token).Get("/api/me").status, 200);
  EXPECT_EQ(List().size(), 1u);
}

TEST_F(ApiTokensTest, ManyRequestsWithOneTokenAtOnce) {
  const std::string token = NewToken("busy", "read");
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 24; ++t) {
    threads.emplace_back([&] {
      // WithToken builds a new client for each request, so the threads share only the panel, the
      // token and the atomic counter. The comparison adds 1 or 0, so a failed request shows as a
      // lower total.
      for (int i = 0; i < 5; ++i) ok += WithToken(token).Get("/api/mappings").status == 200;
    });
  }
  // The joins must come before the count is read, and before the variables the threads hold by
  // reference go away.
  for (auto& t : threads) t.join();
  // 24 threads times 5 requests.
  EXPECT_EQ(ok.load(), 120);
  // The last use is written once a minute at most, not once a request.
  EXPECT_NE(List()[0].value("last_used_at", ""), "");
}

TEST_F(ApiTokensTest, BadRequestsToMakeATokenAreRefused) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The numbers lie just outside the limits: 65 characters against 64, and 0 and 3651 days against
  // 1 to 3650. In the raw string "a\nb" the escape is read by the JSON parser, so the name holds a
  // real line break. A wrong type and an unknown key share the general error. The last body is
  // well formed and clashes only with an existing name, hence 409.
  const Case cases[] = {
      {R"({"name": ""})", 400, "令牌名称不能为空，最多 64 个字符"},
      {R"({"name": "   "})", 400, "令牌名称不能为空，最多 64 个字符"},
      {json{{"name", std::string(65, 'n')}}.dump(), 400, "令牌名称不能为空，最多 64 个字符"},
      {R"({"name": "a\nb"})", 400, "令牌名称不能为空，最多 64 个字符"},
      {R"({"name": "x", "scope": "admin"})", 400, "令牌权限只能是 read 或 full"},
      {R"({"name": "x", "expires_in_days": 0})", 400, "有效期须为 1 到 3650 天"},
      {R"({"name": "x", "expires_in_days": 3651})", 400, "有效期须为 1 到 3650 天"},
      {R"({"name": "x", "expires_in_days": "7"})", 400, "无效请求"},
      {R"({"name": "x", "secret": "mine"})", 400, "无效请求"},
      {R"({"name": "taken"})", 409, "令牌名称 taken 已存在"},
  };
  // Must come before the loop, since the last case needs the name to be in use.
  Create("taken", "read");
  for (const Case& c : cases) {
    auto res = Session().Post("/api/tokens", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  // Without a scope a token may only read.
  EXPECT_EQ(Create("plain", "")["scope"], "read");
  // An id that isn't a number is a bad request; a number that no token has is not found.
  EXPECT_EQ(Session().Do("DELETE", "/api/tokens/abc").status, 400);
  EXPECT_EQ(Session().Do("DELETE", "/api/tokens/999").status, 404);
}

TEST_F(ApiTokensTest, OnlyTheCookieIsJudgedByTheOrigin) {
  const std::string token = NewToken("deploy", "full");
  const HeaderList foreign = {{"Origin", "https://evil.example"}};
  const std::string body = R"({"enabled": false})";
  // A browser sends the cookie by itself, so a cookie's change must come from the console;
  // a bearer token is sent only by a client that holds it.
  auto by_cookie = panel_.client().WithSessionCookie(session_).Put("/api/remote-panel", body,
                                                                   foreign);
  EXPECT_EQ(by_cookie.status, 403);
  // The same change with the same foreign origin passes, because here only the bearer is sent.
  EXPECT_EQ(WithToken(token).Put("/api/remote-panel", body, foreign).status, 200);
  auto both = panel_.client().WithSessionCookie(session_).WithBearer(token).Put(
      "/api/remote-panel", body, foreign);
  // The cookie alone brings in the origin check, so adding a valid bearer doesn't lift it.
  EXPECT_EQ(both.status, 403);
}

}  // namespace
}  // namespace qv::testing
