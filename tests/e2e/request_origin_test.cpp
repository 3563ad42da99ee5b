// Changing requests that a browser sends with the session cookie are served only when the
// console's own page sent them; scripts and bearer tokens are not judged; every API
// answer is uncacheable and the console runs under a strict content policy.
#include <gtest/gtest.h>

#include "publishing_fixture.h"

namespace qv::testing {
namespace {

// Each test sends requests built on copies of the panel's client, so cookie, bearer and header
// variants share the one session made in SetUp. What varies between requests is who they claim to
// come from.
class RequestOriginTest : public PublishingTest {
 protected:
  void SetUp() override {
    PublishingTest::SetUp();
    // panel_ is dereferenced from here on, so the base SetUp has to run first.
    token_ = LoginToken(panel_->client());
    own_ = "http://127.0.0.1:" + std::to_string(panel_->port());
    // Only the port differs from own_. Cookies are not separated by port, so a browser would
    // attach the session cookie to a request from such a page. Nothing has to listen there,
    // because only the header text is used.
    other_port_ = "http://127.0.0.1:" + std::to_string(panel_->port() + 1);
  }

  HttpResponse AddMapping(const HttpClient& client, const std::string& name,
                          const HeaderList& headers) {
    // The body is valid apart from the caller's headers, so a refusal can be put down to those
    // headers.
    const nlohmann::json body{{"hostname", name + ".example.com"},
                              {"service", "ssh://127.0.0.1:22"},
                              {"domain_id", domain_id_}};
    return client.Post("/api/mappings", body.dump(), headers);
  }

  std::string token_, own_, other_port_;
};

TEST_F(RequestOriginTest, OnlyTheConsolesOwnPagesChangeThingsWithTheCookie) {
  const HttpClient cookie = panel_->client().WithSessionCookie(token_);
  struct Case {
    const char* name;
    HttpClient client;
    HeaderList headers;
    bool served;
  };
  // A text/plain body is one a page may post across origins without a preflight, so the server
  // itself has to refuse the first case. The script case sends neither Origin, Referer nor fetch
  // metadata and is served. The last case has a foreign Origin yet passes, because a browser does
  // not add a bearer token by itself.
  const Case cases[] = {
      {"another port's page",
       cookie,
       {{"Origin", other_port_}, {"Content-Type", "text/plain"}},
       false},
      {"a sibling hostname's page", cookie, {{"Origin", "https://csrf.example.com"}}, false},
      {"fetch metadata of another site", cookie, {{"Sec-Fetch-Site", "same-site"}}, false},
      {"a referer of another port", cookie, {{"Referer", other_port_ + "/attack.html"}}, false},
      {"the console itself", cookie, {{"Origin", own_}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"the console by origin alone", cookie, {{"Origin", own_}}, true},
      {"a script", cookie, {}, true},
      {"a bearer token from anywhere",
       panel_->client().WithBearer(token_),
       {{"Origin", "https://csrf.example.com"}},
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A fresh hostname per case (m0, m1, ...) keeps one case's mapping from colliding with the
    // next.
    const std::string name = "m" + std::to_string(n++);
    auto res = AddMapping(c.client, name, c.headers);
    if (c.served) {
      EXPECT_EQ(res.status, 200) << c.name << ": " << res.body;
    } else {
      EXPECT_EQ(res.status, 403) << c.name;
      EXPECT_EQ(res.ErrorText(), "请求来源不被允许") << c.name;
      // The missing CNAME shows that the refusal came before anything was published.
      EXPECT_FALSE(cf_.FindRecord(zone_id_, name + ".example.com", "CNAME")) << c.name;
    }
  }
  // Reading is never judged: a page elsewhere cannot read the answer anyway.
  EXPECT_EQ(cookie.Get("/api/mappings", {{"Origin", other_port_}}).status, 200);
}

TEST_F(RequestOriginTest, BehindTheTunnelTheRemotePanelHostnameIsTheConsole) {
  // The settings go straight into the store of the running panel, with no restart before the
  // requests that depend on them.
  ASSERT_TRUE(OpenStore()
                  ->UpdateSettings([](store::Settings& s) {
                    s.remote_panel_enabled = true;
                    s.remote_panel_hostname = "panel.example.com";
                    return Status{};
                  })
                  .has_value());
  const HttpClient remote = panel_->client()
                                .WithSessionCookie(token_)
                                .WithHeader("Host", "panel.example.com")
                                .WithHeader("CF-Connecting-IP", "203.0.113.7");
  // The expected origin follows the Host header and is https, although this connection is plain
  // HTTP to a local port.
  EXPECT_EQ(AddMapping(remote, "own", {{"Origin", "https://panel.example.com"}}).status, 200);
  EXPECT_EQ(AddMapping(remote, "sibling", {{"Origin", "https://csrf.example.com"}}).status, 403);
}

TEST_F(RequestOriginTest, NoPageElsewhereCanLogInOrLockTheOperatorOut) {
  const std::string wrong = R"({"username":"admin","password":"wrong"})";
  for (int i = 0; i < 12; ++i) {
    auto res = panel_->client().Post("/api/login", wrong, {{"Origin", other_port_}});
    // The status is 403, not the 401 of a wrong password: the origin is judged before the
    // password.
    ASSERT_EQ(res.status, 403) << i;
  }
  // Twelve refused attempts must not count as failed logins, so the right password still works
  // straight afterwards.
  EXPECT_FALSE(LoginToken(panel_->client()).empty());
}

TEST_F(RequestOriginTest, ApiAnswersAreNotCachedAndTheConsoleHasAContentPolicy) {
  const HttpClient cookie = panel_->client().WithSessionCookie(token_);
  // The last path names no real endpoint, so the header is also required on the answer to an
  // unknown path.
  for (const char* path : {"/api/tunnel", "/api/me", "/api/health", "/api/nothing-here"}) {
    EXPECT_EQ(cookie.Get(path).Header("Cache-Control"), "no-store") << path;
  }
  auto page = panel_->client().Get("/");
  ASSERT_EQ(page.status, 200);
  const std::string policy = page.Header("Content-Security-Policy");
  for (const char* directive :
       {"default-src 'self'", "script-src 'self'", "img-src 'self' data:", "frame-ancestors 'none'",
        "base-uri 'none'", "form-action 'self'", "require-trusted-types-for 'script'",
        "trusted-types 'none'"}) {
    // Each directive is looked up as a substring, so their order in the header is free.
    EXPECT_NE(policy.find(directive), std::string::npos) << directive;
  }
  EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos);
}

}  // namespace
}  // namespace qv::testing
