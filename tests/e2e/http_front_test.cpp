// The HTTP front of the real executable: routes, redirects, console files, headers,
// JSON form and robustness against bad clients.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "support/build_paths.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

// The console's source files, which the executable embeds at build time.
std::string WebFile(const std::string& name) {
  // Reads from the source tree at run time, not from the server. A body comparison therefore also
  // fails when the executable was built from other web files than those now on disk.
  return ReadFileText((std::filesystem::path(SourceDir()) / "web" / name).string());
}

// One panel process and one login token serve all tests of this class, so whatever a test does to
// the server is seen by the next. The tests that send bad input call ExpectHealthy afterwards, so
// the failure shows up where it was caused.
class HttpFrontTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once, before the first test of the class. The login needs a started
  // panel, so the order of the two lines matters.
  static void SetUpTestSuite() {
    panel_ = new PanelProcess();
    token_ = LoginToken(panel_->client());
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }

  HttpClient api() const { return panel_->client(); }
  HttpClient authed() const { return panel_->client().WithBearer(token_); }
  // Checks both that a request is answered and that the process lives; when it has died, its
  // stderr is printed with the failure.
  void ExpectHealthy() {
    auto res = api().Get("/api/health");
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_TRUE(panel_->Running()) << panel_->Stderr();
  }
  static void ExpectSecurityHeaders(const HttpResponse& res, const std::string& what) {
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(res.Header("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer") << what;
  }

  static PanelProcess* panel_;
  static std::string token_;
};

PanelProcess* HttpFrontTest::panel_ = nullptr;
std::string HttpFrontTest::token_;

TEST_F(HttpFrontTest, EveryKindOfAnswer) {
  const std::string index = WebFile("index.html");
  ASSERT_FALSE(index.empty());
  // An empty body or location means that the field isn't compared: the redirect rows check status
  // and Location only, and the last row only its status, besides the headers checked for every
  // row.
  struct Case {
    bool session;
    std::string method, target;
    int status;
    std::string body;      // exact when not empty
    std::string location;  // for redirects
  };
  // The rows pin the order of decisions. An unknown path gets the console page with status 200,
  // even below /api/, but below /api/mappings/ the session is checked first: 401 without one, 404
  // with one. In the same way DELETE /api/me is 401 without a session and 405 with one, while
  // /api/health needs no session and gives 405 at once.
  const Case cases[] = {
      {false, "GET", "/api/health", 200,
       "{\"name\":\"Quorvane\",\"ok\":true,\"version\":\"3.1.0\"}\n", ""},
      {false, "POST", "/api/health", 405, "{\"error\":\"method not allowed\"}\n", ""},
      {false, "GET", "/api/nothing", 200, index, ""},
      {false, "POST", "/api/nothing", 200, index, ""},
      {false, "GET", "/api/health/", 200, index, ""},
      {false, "GET", "/api/tunnel/", 200, index, ""},
      {false, "GET", "/api/mappings/1/other", 401, "{\"error\":\"未登录\"}\n", ""},
      {true, "GET", "/api/mappings/1/other", 404, "{\"error\":\"not found\"}\n", ""},
      {false, "GET", "/", 200, index, ""},
      {false, "GET", "/mappings/7", 200, index, ""},
      {false, "GET", "/js/main.js", 200, WebFile("js/main.js"), ""},
      {false, "GET", "/style.css", 200, WebFile("style.css"), ""},
      {false, "GET", "/messages.json", 200, WebFile("messages.json"), ""},
      {false, "GET", "/js/main.js/", 200, index, ""},
      {false, "GET", "/index.html", 301, "", "/"},
      {false, "GET", "/api//me", 301, "", "/api/me"},
      {false, "POST", "/api/./login?next=/x", 301, "", "/api/login?next=/x"},
      {false, "GET", "/api/me", 401, "{\"error\":\"未登录\"}\n", ""},
      {false, "DELETE", "/api/me", 401, "{\"error\":\"未登录\"}\n", ""},
      {false, "POST", "/api/logout", 401, "{\"error\":\"未登录\"}\n", ""},
      {false, "GET", "/api/account", 401, "{\"error\":\"未登录\"}\n", ""},
      {true, "DELETE", "/api/me", 405, "{\"error\":\"method not allowed\"}\n", ""},
      {true, "GET", "/api/account", 405, "{\"error\":\"method not allowed\"}\n", ""},
      {true, "GET", "/api/me", 200, "", ""},
  };
  for (const auto& c : cases) {
    const std::string what = c.method + " " + c.target;
    // The client must hand back a 301 as it came; if it followed redirects, the redirect rows
    // would see the target's status instead.
    auto res = (c.session ? authed() : api()).Do(c.method, c.target);
    EXPECT_EQ(res.status, c.status) << what << ": " << res.error;
    if (!c.body.empty()) EXPECT_EQ(res.body, c.body) << what;
    if (!c.location.empty()) EXPECT_EQ(res.Header("Location"), c.location) << what;
    ExpectSecurityHeaders(res, what);
    // Comparing the two conditions checks both directions: a 405 must carry Allow, and no other
    // answer may.
    EXPECT_EQ(res.HasHeader("Allow"), res.status == 405) << what;
    // Both rfind calls at position 0 test for a prefix. Only rows that expect a JSON object are
    // checked, so console pages served below /api/ are left out.
    if (c.target.rfind("/api/", 0) == 0 && c.body.rfind("{", 0) == 0) {
      EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8") << what;
    }
  }
}

// The console is a tree of ES modules: a browser runs a module only when it comes with a
// JavaScript type, so every file below web/js/ must be served as one, at its own path.
TEST_F(HttpFrontTest, TheConsoleModulesAreServedAsJavaScript) {
  const std::filesystem::path web = std::filesystem::path(SourceDir()) / "web";
  int modules = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web / "js")) {
    if (!entry.is_regular_file() || entry.path().extension() != ".js") continue;
    // The path relative to web/, with forward slashes on every platform, is also the URL path:
    // web/js/main.js is requested as /js/main.js.
    const std::string name = entry.path().lexically_relative(web).generic_string();
    auto res = api().Get("/" + name);
    EXPECT_EQ(res.status, 200) << name;
    EXPECT_EQ(res.Header("Content-Type"), "text/javascript; charset=utf-8") << name;
    EXPECT_EQ(res.body, WebFile(name)) << name;
    ++modules;
  }
  // Without this, a walk that found no files would pass without checking anything.
  EXPECT_GT(modules, 1);
}

TEST_F(HttpFrontTest, JsonBodiesEndWithANewline) {
  // Three kinds of answer: one open to all, one that needs the session, and a login without its
  // fields.
  for (const auto& res :
       {api().Get("/api/health"), authed().Get("/api/me"), api().Post("/api/login", "{}")}) {
    // Must stop the test here, since back() on an empty string is undefined.
    ASSERT_FALSE(res.body.empty());
    EXPECT_EQ(res.body.back(), '\n') << res.body;
    // The first newline must also be the last character, so the JSON itself stays on one line.
    EXPECT_EQ(res.body.find('\n'), res.body.size() - 1) << res.body;
  }
}

TEST_F(HttpFrontTest, OversizedBodyIsRefusedAndTheServerGoesOn) {
  // One byte over 1 MiB, sent without a session. Either status passes, but the refusal must still
  // carry an error text and the security headers.
  auto res = api().Post("/api/login", std::string((1 << 20) + 1, ' '));
  EXPECT_TRUE(res.status == 413 || res.status == 400) << res.status << " " << res.error;
  EXPECT_FALSE(res.ErrorText().empty()) << res.body.substr(0, 100);
  ExpectSecurityHeaders(res, "oversized body");
  ExpectHealthy();
}

TEST_F(HttpFrontTest, OversizedHeaderIsRefusedAndTheServerGoesOn) {
  HeaderList padding;
  // Four fields of 32 KiB each add up to 128 KiB of header values. The list form allows the same
  // name to be repeated.
  for (int i = 0; i < 4; ++i) padding.emplace_back("X-Padding", std::string(32 << 10, 'a'));
  auto res = api().Get("/api/health", padding);
  EXPECT_EQ(res.status, 431) << res.error;
  ExpectHealthy();
}

TEST_F(HttpFrontTest, MalformedRequestGets400AndTheConnectionCloses) {
  // Sent as raw bytes to control the exact form: a line that is no request, a header without a
  // colon, and a negative length. After any of these the server can't tell where a next request
  // would begin, so the connection has to close as well.
  for (const char* raw : {"NONSENSE\r\n\r\n", "GET /api/health HTTP/1.1\r\nNo-Colon-Here\r\n\r\n",
                          "GET /api/health HTTP/1.1\r\nContent-Length: -1\r\n\r\n"}) {
    auto reply = RawExchange(panel_->port(), raw);
    EXPECT_EQ(reply.Status(), 400) << raw << reply.data;
    EXPECT_TRUE(reply.closed) << raw;
  }
  ExpectHealthy();
}

TEST_F(HttpFrontTest, ClientThatSendsNothingDoesNotBlockOthers) {
  // The request breaks off in the middle of its path and never reaches the blank line that ends
  // the headers. It runs in a thread of its own so that the health check needn't wait for it.
  std::thread silent(
      [this] { RawExchange(panel_->port(), "GET /api/he", std::chrono::seconds(1)); });
  ExpectHealthy();
  // A std::thread destroyed before it is joined ends the whole test program. ExpectHealthy uses
  // only EXPECT checks, so this line is reached even when they fail.
  silent.join();
}

}  // namespace
}  // namespace qv::testing
