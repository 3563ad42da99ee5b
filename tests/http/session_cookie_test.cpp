// The session token over HTTP: read from a cookie or a bearer header, written as
// Set-Cookie.
#include "http/session_cookie.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv::http {
namespace {

// Pins the exact text of the session cookie headers and the order in which a request is searched
// for a token. The writing tests fill a Response and read Set-Cookie back; the reading tests build
// a Request from raw header values and compare what is extracted. The shared lifetime is 7 * 24 *
// 3600 = 604800 seconds, the Max-Age expected below.
constexpr std::chrono::seconds kWeek{7 * 24 * 3600};

TEST(SessionCookie, AttributeStringsInOrder) {
  Response plain, secure, cleared;
  SetSessionCookie(plain, "quorv_session", "TOKEN", kWeek, false);
  SetSessionCookie(secure, "quorv_session", "TOKEN", kWeek, true);
  ClearSessionCookie(cleared, "quorv_session");
  // Whole strings are compared, so reordering the attributes fails here even though a browser
  // would accept it.
  EXPECT_EQ(plain.headers.Get("Set-Cookie"),
            "quorv_session=TOKEN; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(secure.headers.Get("Set-Cookie"),
            "quorv_session=TOKEN; Path=/; Max-Age=604800; HttpOnly; Secure; SameSite=Lax");
  // Max-Age=0 makes a browser drop the cookie, but only if Path matches the one it was set with.
  EXPECT_EQ(cleared.headers.Get("Set-Cookie"), "quorv_session=; Path=/; Max-Age=0; HttpOnly");
}

TEST(SessionCookie, LoginAndLogoutCookiesBothGoOut) {
  Response res;
  ClearSessionCookie(res, "quorv_session");
  SetSessionCookie(res, "quorv_session", "T", kWeek, false);
  // Setting must append: a write that replaced the earlier header would leave 1.
  EXPECT_EQ(res.headers.GetAll("Set-Cookie").size(), 2u);
}

TEST(SessionToken, CookieFirstThenExactBearer) {
  struct Case {
    std::vector<std::string> cookies;
    std::vector<std::string> authorization;
    std::string want;
  };
  // An empty cookie falls through to the bearer header. The scheme is case-sensitive and exactly
  // one space is cut, so "Bearer  B" yields " B".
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
    Request req;
    // Each value becomes its own header, so "C2" is found only by searching past the first Cookie.
    for (const auto& v : c.cookies) req.headers.Add("Cookie", v);
    for (const auto& v : c.authorization) req.headers.Add("Authorization", v);
    EXPECT_EQ(SessionToken(req, "quorv_session"), c.want)
        << (c.cookies.empty() ? "" : c.cookies[0]) << " | "
        << (c.authorization.empty() ? "" : c.authorization[0]);
  }
}

TEST(HasCookie, OnlyANonEmptyCookieOfThatName) {
  // A quoted empty value counts as empty too, and a longer name sharing the prefix is no match.
  const struct {
    const char* cookie;
    bool want;
  } cases[] = {
      {"quorv_session=C", true},     {"a=1; quorv_session=C", true}, {"quorv_session=", false},
      {"quorv_session=\"\"", false}, {"quorv_sessionx=C", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.headers.Add("Cookie", c.cookie);
    EXPECT_EQ(HasCookie(req, "quorv_session"), c.want) << c.cookie;
  }
  // SessionToken would accept this request; HasCookie must not, since no cookie carries the token.
  Request bearer_only;
  bearer_only.headers.Add("Authorization", "Bearer B");
  EXPECT_FALSE(HasCookie(bearer_only, "quorv_session"));
}

}  // namespace
}  // namespace qv::http
