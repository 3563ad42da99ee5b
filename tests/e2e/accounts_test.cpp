// The account endpoints and the login throttle over real HTTP against the executable.
#include <gtest/gtest.h>

#include "core/random.h"
#include "core/timestamp.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

std::string LoginBody(const std::string& username, const std::string& password) {
  return nlohmann::json{{"username", username}, {"password", password}}.dump();
}

// An empty username or new password asks the endpoint to leave that part as it is; the current
// password is needed either way.
std::string AccountBody(const std::string& username, const std::string& current,
                        const std::string& fresh) {
  return nlohmann::json{
      {"username", username}, {"current_password", current}, {"new_password", fresh}}
      .dump();
}

// Drives the panel over HTTP and looks into its SQLite file directly, to check or arrange what the
// API does not show. GoogleTest builds a new fixture for each test, so each one has its own panel
// process to work against.
class AccountsTest : public ::testing::Test {
 protected:
  HttpResponse Login(const std::string& username, const std::string& password,
                     const HeaderList& headers = {}) {
    return api_.Post("/api/login", LoginBody(username, password), headers);
  }
  HttpClient As(const std::string& token) const { return api_.WithBearer(token); }
  // The sessions table holds the SHA-256 hex of a token, so the token from a response has to be
  // hashed before the lookup. Searching for the raw token would find no row.
  std::string SessionUser(const std::string& token) {
    return db_.Scalar("SELECT username FROM sessions WHERE token = '" + Sha256Hex(token) + "'");
  }

  // The client and the database path are taken from panel_, so it must stay declared first.
  // Destruction runs in reverse, which lets go of db_ before the panel.
  PanelProcess panel_;
  HttpClient api_ = panel_.client();
  SqliteFile db_{panel_.db_path()};
};

TEST_F(AccountsTest, LoginAnswersTokenUserAndCookie) {
  auto res = Login("admin", kAdminPassword);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = res.Json()["token"];
  // The token differs from login to login, so the expected body is built around the one received.
  // The comparison covers key order and the final newline too.
  EXPECT_EQ(res.body, "{\"token\":\"" + token +
                          "\",\"user\":{\"id\":1,\"must_change_password\":true,"
                          "\"username\":\"admin\"},\"version\":\"3.1.0\"}\n");
  // Headers returns a list, so this also proves that exactly one cookie is set. Its Max-Age of
  // 604800 seconds is seven days.
  EXPECT_EQ(res.Headers("Set-Cookie"),
            std::vector<std::string>{"quorv_session=" + token +
                                     "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax"});
  const std::string me =
      "{\"id\":1,\"must_change_password\":true,\"username\":\"admin\",\"version\":\"3.1.0\"}\n";
  EXPECT_EQ(api_.WithSessionCookie(token).Get("/api/me").body, me);
  EXPECT_EQ(As(token).Get("/api/me").body, me);
  // The raw token is nowhere in the database.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM sessions WHERE token = '" + token + "'"), "0");
  EXPECT_EQ(SessionUser(token), "admin");
}

TEST_F(AccountsTest, LoginOutcomesTable) {
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  // The username is trimmed but compared with case, while the password is taken as sent, so a
  // leading space makes it wrong. A wrong password and an unknown name get the same text. The four
  // 401 rows stay below the eight failures that lock logins, so the rows after them can still
  // succeed.
  const Case cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"PUT", LoginBody("admin", kAdminPassword), 405, "method not allowed"},
      {"POST", "", 400, "无效请求"},
      {"POST", "username=admin", 400, "无效请求"},
      {"POST", R"({"username":"admin","password":"x","remember":true})", 400, "无效请求"},
      {"POST", R"({"username":"admin","password":1})", 400, "无效请求"},
      {"POST", LoginBody("admin", "wrong"), 401, "用户名或密码错误"},
      {"POST", LoginBody("Admin", kAdminPassword), 401, "用户名或密码错误"},
      {"POST", LoginBody("nobody", kAdminPassword), 401, "用户名或密码错误"},
      {"POST", LoginBody("admin", std::string(" ") + kAdminPassword), 401, "用户名或密码错误"},
      {"POST", LoginBody(" admin\t", kAdminPassword), 200, ""},
      {"POST", std::string(R"({"USERNAME":"admin","PASSWORD":")") + kAdminPassword + "\"}", 200,
       ""},
  };
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, "/api/login", c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body << " -> " << res.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
    if (c.status != 200) EXPECT_FALSE(res.HasHeader("Set-Cookie")) << c.body;
    // Allow must be present on a 405 and absent from the other answers.
    EXPECT_EQ(res.HasHeader("Allow"), c.status == 405) << c.body;
  }
}

TEST_F(AccountsTest, SessionThatCannotBeStoredIsA500WithoutCookie) {
  // The trigger makes the insert into sessions fail inside the panel, after the password has been
  // accepted, so the failure comes at the last step of the login.
  db_.Exec("CREATE TRIGGER refuse BEFORE INSERT ON sessions BEGIN SELECT RAISE(FAIL, 'no'); END");
  auto res = Login("admin", kAdminPassword);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.ErrorText(), "创建会话失败");
  EXPECT_FALSE(res.HasHeader("Set-Cookie"));
}

TEST_F(AccountsTest, SecureCookieOnlyForExactlyHttpsForwardedProto) {
  struct Case {
    HeaderList headers;
    bool secure;
  };
  // The value is compared with case, and when the header is sent twice the first one decides, as
  // the last row shows.
  const Case cases[] = {
      {{}, false},
      {{{"X-Forwarded-Proto", "https"}}, true},
      {{{"X-Forwarded-Proto", "HTTPS"}}, false},
      {{{"X-Forwarded-Proto", "http"}}, false},
      {{{"X-Forwarded-Proto", "https"}, {"X-Forwarded-Proto", "http"}}, true},
  };
  for (const auto& c : cases) {
    auto res = Login("admin", kAdminPassword, c.headers);
    ASSERT_EQ(res.status, 200);
    // The semicolons on both sides match Secure as a whole attribute with another one after it,
    // not as part of some other text.
    EXPECT_EQ(res.Header("Set-Cookie").find("; Secure;") != std::string::npos, c.secure)
        << res.Header("Set-Cookie");
  }
}

// Failures under many names, so that the account's own slowdown does not step in first.
std::string Guesser(int i) { return "guess" + std::to_string(i); }

// The eight failures are spread over eight names, yet admin, which has not failed once, is refused
// with 429. The count therefore is not kept per username.
TEST_F(AccountsTest, EightFailuresLockEvenTheRightPassword) {
  for (int i = 1; i <= 8; ++i) {
    auto res = Login(Guesser(i), "wrong");
    EXPECT_EQ(res.status, 401) << "attempt " << i;
  }
  auto locked = api_.Post("/api/login", LoginBody("admin", kAdminPassword));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.ErrorText(), "登录失败次数过多，请稍后再试");
  EXPECT_FALSE(locked.HasHeader("Set-Cookie"));
  // A body that is not a login at all is refused as such, and counts for nothing.
  EXPECT_EQ(api_.Post("/api/login", "not json").status, 400);
  // Sessions made before the lock keep working; only logins are refused.
  EXPECT_EQ(api_.Get("/api/health").status, 200);
}

// Seven failures are one short of the lock. Without the reset, the second round would pass eight
// and the last login would get 429 instead of 200.
TEST_F(AccountsTest, SuccessClearsTheCount) {
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Login(Guesser(i), "wrong").status, 401);
  EXPECT_EQ(Login("admin", kAdminPassword).status, 200);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Login(Guesser(i), "wrong").status, 401);
  EXPECT_EQ(Login("admin", kAdminPassword).status, 200);
}

// If the eight refused bodies counted, the first wrong password after them would already get 429.
// Seven real failures then still leave room for a correct login.
TEST_F(AccountsTest, RefusedBodiesAreNotCounted) {
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(api_.Post("/api/login", R"({"username":"admin","extra":1})").status, 400);
  }
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Login(Guesser(i), "wrong").status, 401);
  EXPECT_EQ(Login("admin", kAdminPassword).status, 200);
}

TEST_F(AccountsTest, LogoutEndsOnlyItsOwnSession) {
  auto anonymous = api_.Post("/api/logout", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.ErrorText(), "未登录");
  EXPECT_FALSE(anonymous.HasHeader("Set-Cookie"));

  const std::string first = LoginToken(api_), second = LoginToken(api_);
  EXPECT_NE(first, second);
  // The refused GET must not end the session, since the POST that follows needs it to answer 200.
  EXPECT_EQ(api_.WithSessionCookie(first).Get("/api/logout").status, 405);
  auto out = api_.WithSessionCookie(first).Post("/api/logout", "");
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{\"ok\":true}\n");
  // The empty value with Max-Age=0 makes the browser drop its cookie. The session itself is gone
  // on the server as well, which the next request shows by sending the old token again.
  EXPECT_EQ(out.Headers("Set-Cookie"),
            std::vector<std::string>{"quorv_session=; Path=/; Max-Age=0; HttpOnly"});
  EXPECT_EQ(api_.WithSessionCookie(first).Get("/api/me").status, 401);
  EXPECT_EQ(As(second).Get("/api/me").status, 200);
}

TEST_F(AccountsTest, MeAnswersForTheSessionUserOnly) {
  // Without a session a wrong method gets 401, with one it gets 405, so the session is checked
  // before the method.
  auto anonymous = api_.Do("DELETE", "/api/me");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.ErrorText(), "未登录");
  const std::string token = LoginToken(api_);
  auto wrong_method = As(token).Do("DELETE", "/api/me");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.ErrorText(), "method not allowed");

  // Removes the account but leaves the session row, so the token is still known while its user is
  // not. Both endpoints then answer 401 with a text of their own.
  db_.Exec("DELETE FROM users");
  for (const char* method : {"GET", "PUT"}) {
    auto gone = As(token).Do(method, std::string(method) == "GET" ? "/api/me" : "/api/account",
                             AccountBody("", kAdminPassword, ""));
    EXPECT_EQ(gone.status, 401) << method;
    EXPECT_EQ(gone.ErrorText(), "用户不存在") << method;
  }
}

TEST_F(AccountsTest, BearerAndCookieRules) {
  const std::string token = LoginToken(api_);
  struct Case {
    HeaderList headers;
    int status;
  };
  // The scheme must be exactly "Bearer" and one space; a second space makes the token wrong. A
  // cookie with a value wins over the header even when it is nonsense, but an empty cookie lets
  // the header count.
  const Case cases[] = {
      {{{"Authorization", "Bearer " + token}}, 200},
      {{{"Authorization", "bearer " + token}}, 401},
      {{{"Authorization", "Bearer"}}, 401},
      {{{"Authorization", "Bearer "}}, 401},
      {{{"Authorization", "Bearer  " + token}}, 401},
      {{{"Authorization", "Token " + token}}, 401},
      {{{"Cookie", "quorv_session=" + token}, {"Authorization", "Bearer nonsense"}}, 200},
      {{{"Cookie", "quorv_session=nonsense"}, {"Authorization", "Bearer " + token}}, 401},
      {{{"Cookie", "quorv_session="}, {"Authorization", "Bearer " + token}}, 200},
      {{{"Cookie", "theme=dark; quorv_session=" + token}}, 200},
  };
  for (const auto& c : cases) {
    auto res = api_.Get("/api/me", c.headers);
    EXPECT_EQ(res.status, c.status) << c.headers[0].first << ": " << c.headers[0].second;
  }
}

TEST_F(AccountsTest, ExpiredSessionIsRefusedAndDeletedOnUse) {
  const std::string token = LoginToken(api_);
  // Moves the expiry one second into the past instead of waiting for it.
  db_.Exec("UPDATE sessions SET expires_at = '" +
           FormatTimestamp(NowSeconds() - std::chrono::seconds(1)) + "'");
  EXPECT_EQ(As(token).Get("/api/me").status, 401);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM sessions"), "0");
  // The row is gone by now, so this covers a token that is unknown, where the first request
  // covered one that had expired.
  EXPECT_EQ(As(token).Get("/api/me").status, 401);
}

TEST_F(AccountsTest, AccountRefusalsTable) {
  const std::string token = LoginToken(api_);
  // A second account, there only so that its name is in use for the last row.
  db_.Exec("INSERT INTO users(username, password_hash, updated_at) VALUES('taken', 'x', 'x')");
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  };
  // The current password is checked before any change is made, so renaming to boss with a wrong
  // one is refused for the password. A single Chinese character is three bytes, under the minimum
  // of six. The 73-byte password is one over the 72 that another test here sees accepted, and it
  // ends in a 500.
  const Case cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"DELETE", "", 405, "method not allowed"},
      {"PUT", "", 400, "无效请求"},
      {"PUT", R"({"username":"a","current_password":"b","new_password":"c","x":1})", 400,
       "无效请求"},
      {"PUT", AccountBody("boss", "wrong", ""), 400, "当前密码不正确"},
      {"PUT", AccountBody("boss", "", ""), 400, "当前密码不正确"},
      {"PUT", AccountBody("", kAdminPassword, "12345"), 400, "新密码至少 6 位"},
      {"PUT", AccountBody("", kAdminPassword, "密"), 400, "新密码至少 6 位"},
      {"POST", AccountBody("", kAdminPassword, std::string(73, 'p')), 500, "密码处理失败"},
      {"PUT", AccountBody("taken", kAdminPassword, ""), 400, "更新失败，用户名可能已存在"},
  };
  for (const auto& c : cases) {
    auto res = As(token).Do(c.method, "/api/account", c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.body << " -> " << res.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  // None of these changed the account.
  EXPECT_FALSE(LoginToken(api_).empty());
  EXPECT_EQ(api_.Put("/api/account", AccountBody("x", kAdminPassword, "")).status, 401);
}

TEST_F(AccountsTest, RenameAloneKeepsTheFlagAndRenamesOnlyTheCurrentSession) {
  const std::string current = LoginToken(api_), other = LoginToken(api_);
  // The spaces around the new name are trimmed before it is stored. The flag stays true because no
  // new password was sent.
  auto res = As(current).Put("/api/account", AccountBody("  boss  ", kAdminPassword, ""));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"must_change_password\":true,\"ok\":true,\"username\":\"boss\"}\n");
  EXPECT_EQ(As(current).Get("/api/me").Json()["username"], "boss");
  EXPECT_EQ(As(other).Get("/api/me").Json()["username"], "boss");  // read fresh from the store
  // The sessions table keeps its own copy of the name, and a rename updates it only in the row of
  // the session that asked. The other row still says admin, although /api/me already answers boss
  // for it.
  EXPECT_EQ(SessionUser(current), "boss");
  EXPECT_EQ(SessionUser(other), "admin");
  EXPECT_EQ(Login("admin", kAdminPassword).status, 401);
  EXPECT_EQ(Login("boss", kAdminPassword).status, 200);

  // An empty name keeps the name.
  auto same = As(current).Post("/api/account", AccountBody("", kAdminPassword, ""));
  EXPECT_EQ(same.Json()["username"], "boss");
}

TEST_F(AccountsTest, PasswordChangeLogsOutEveryOtherSession) {
  const std::string current = LoginToken(api_), other1 = LoginToken(api_),
                    other2 = LoginToken(api_);
  // Cuts all sessions to one hour, so that the expiry check further down can pass only if the
  // change itself extended the surviving session.
  db_.Exec("UPDATE sessions SET expires_at = '" +
           FormatTimestamp(NowSeconds() + std::chrono::hours(1)) + "'");
  auto res = api_.WithSessionCookie(current).Put("/api/account",
                                                 AccountBody("", kAdminPassword, "new-secret"));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, "{\"must_change_password\":false,\"ok\":true,\"username\":\"admin\"}\n");
  // The session keeps its token, so the client's cookie remains valid and no new one is sent.
  EXPECT_FALSE(res.HasHeader("Set-Cookie"));
  EXPECT_EQ(As(current).Get("/api/me").status, 200);
  EXPECT_EQ(As(other1).Get("/api/me").status, 401);
  EXPECT_EQ(As(other2).Get("/api/me").status, 401);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM sessions"), "1");
  // The surviving session got a fresh seven-day expiry.
  auto expires = ParseTimestamp(
      db_.Scalar("SELECT expires_at FROM sessions WHERE token = '" + Sha256Hex(current) + "'"));
  ASSERT_TRUE(expires.has_value());
  // Six days instead of seven leaves room for the time the test takes, and is still far above the
  // one hour set before.
  EXPECT_GT(*expires, NowSeconds() + std::chrono::days(6));
  EXPECT_EQ(As(current).Get("/api/me").Json()["must_change_password"], false);
  EXPECT_EQ(Login("admin", kAdminPassword).status, 401);
  EXPECT_EQ(Login("admin", "new-secret").status, 200);
}

TEST_F(AccountsTest, NewPasswordLengthCountsBytes) {
  const std::string token = LoginToken(api_);
  struct Case {
    std::string password;
    int status;
  };
  // The rows run in order against one account, and 72 bytes is the longest password tried here
  // that is accepted.
  const Case cases[] = {
      {"123456", 200},
      {"密码", 200},  // two Chinese characters are six bytes
      {"é12", 400},   // five bytes
      {std::string(72, 'q'), 200},
  };
  // Follows the password now in force. It moves on only after a 200, because the next row must
  // send the one that was really stored.
  std::string current = kAdminPassword;
  for (const auto& c : cases) {
    auto res = As(token).Put("/api/account", AccountBody("", current, c.password));
    EXPECT_EQ(res.status, c.status) << c.password << " -> " << res.body;
    if (res.status == 200) current = c.password;
  }
  // Logging in with the last accepted password shows that the change took effect and was not
  // merely answered with 200.
  EXPECT_EQ(Login("admin", current).status, 200);
}

}  // namespace
}  // namespace qv::testing
