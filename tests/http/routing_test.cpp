// The route table, path normalisation, redirects, the console files and the headers.
#include <gtest/gtest.h>

#include "http/path.h"
#include "http/router.h"
#include "http/static_files.h"

namespace qv::http {
namespace {

Request Make(std::string method, std::string path, std::string query = "") {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.raw_query = std::move(query);
  // Built from the request's own fields, as the parameters have been moved from by now. Path "/a"
  // with query "x=1" gives "/a?x=1", and an empty query adds no question mark.
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  return req;
}

// A router whose handlers answer with their method and pattern, and whose fallbacks
// answer with their prefix.
Router NamedRouter(std::initializer_list<std::pair<const char*, const char*>> routes,
                   std::initializer_list<const char*> fallbacks = {"/"}) {
  Router r;
  for (auto [method, pattern] : routes) {
    // The captured pointers refer to string literals in the tests, which outlive the router.
    r.Handle(method, pattern, [method, pattern](Request& req, Response& res) {
      res.body = std::string(method) + " " + pattern;
      // Parameters follow the pattern, so "/api/domains/7" answers "GET /api/domains/{id} id=7"
      // and one string shows both the route taken and what was bound.
      for (const auto& [name, value] : req.path_params) res.body += " " + name + "=" + value;
    });
  }
  for (const char* prefix : fallbacks) {
    r.Fallback(prefix, [prefix](Request&, Response& res) { res.body = prefix; });
  }
  return r;
}

TEST(Router, RoutesByMethodAndPattern) {
  // Literal and placeholder routes overlap on purpose under /api/things, and the literal one is
  // registered last, so it cannot win by order alone.
  Router r = NamedRouter({{"GET", "/api/health"},
                          {"GET", "/api/domains"},
                          {"POST", "/api/domains"},
                          {"GET", "/api/domains/{id}"},
                          {"DELETE", "/api/domains/{id}"},
                          {"POST", "/api/domains/{id}/refresh"},
                          {"GET", "/api/tunnel"},
                          {"POST", "/api/tunnel/start"},
                          {"GET", "/api/things/{id}"},
                          {"DELETE", "/api/things/{id}"},
                          {"GET", "/api/things/latest"}},
                         {"/", "/api/"});
  struct Case {
    std::string method, path;
    unsigned status;
    std::string body_or_allow;  // the body of a routed answer, else the Allow header
  };
  // The path is settled before the method: once a pattern matches, a method it lacks gives 405 and
  // does not fall through to a fallback. Fallbacks take whatever no pattern matches, with any
  // method, and the longer prefix wins, so "/api/healthz" reaches "/api/" and not "/".
  const Case cases[] = {
      {"GET", "/api/health", 200, "GET /api/health"},
      {"POST", "/api/health", 405, "GET"},
      {"GET", "/api/health/", 200, "/api/"},  // exact patterns do not cover paths below them
      {"GET", "/api/healthz", 200, "/api/"},
      {"GET", "/api/", 200, "/api/"},
      {"GET", "/app.js", 200, "/"},
      {"BREW", "/app.js", 200, "/"},
      {"GET", "/api/domains", 200, "GET /api/domains"},
      {"POST", "/api/domains", 200, "POST /api/domains"},
      {"PUT", "/api/domains", 405, "GET, POST"},
      {"GET", "/api/domains/7", 200, "GET /api/domains/{id} id=7"},
      {"DELETE", "/api/domains/x y", 200, "DELETE /api/domains/{id} id=x y"},
      {"PUT", "/api/domains/7", 405, "GET, DELETE"},
      {"GET", "/api/domains/", 200, "/api/"},  // a placeholder takes no empty segment
      {"POST", "/api/domains/7/refresh", 200, "POST /api/domains/{id}/refresh id=7"},
      {"GET", "/api/domains/7/refresh", 405, "POST"},
      {"GET", "/api/domains/7/dns", 200, "/api/"},
      {"GET", "/api/tunnel/", 200, "/api/"},
      {"POST", "/api/tunnel/start", 200, "POST /api/tunnel/start"},
      {"GET", "/api/tunnel/start/x", 200, "/api/"},
      {"GET", "/api/things/latest", 200, "GET /api/things/latest"},  // literal beats {id}
      {"GET", "/api/things/3", 200, "GET /api/things/{id} id=3"},
      {"DELETE", "/api/things/3", 200, "DELETE /api/things/{id} id=3"},
      // The literal path is a resource of its own: a method it lacks is not {id}'s.
      {"DELETE", "/api/things/latest", 405, "GET"},
      {"PUT", "/api/things/3", 405, "GET, DELETE"},
  };
  for (const auto& c : cases) {
    Request req = Make(c.method, c.path);
    Response res;
    r.Serve(req, res);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      // Allow lists the methods in the order they were registered: "GET, DELETE" for a domain,
      // which is not alphabetical.
      EXPECT_EQ(res.headers.Get("Allow"), c.body_or_allow) << c.method << " " << c.path;
      EXPECT_EQ(res.body, "{\"error\":\"method not allowed\"}\n") << c.path;
    } else {
      EXPECT_EQ(res.body, c.body_or_allow) << c.method << " " << c.path;
    }
  }
}

TEST(Router, WithoutAFallbackUnroutedPathsAre404) {
  // The empty list replaces the default "/" fallback, which would otherwise have answered this
  // path with 200.
  Router r = NamedRouter({{"GET", "/api/health"}}, {});
  Request req = Make("GET", "/elsewhere");
  Response res;
  r.Serve(req, res);
  EXPECT_EQ(res.status, 404u);
  EXPECT_EQ(res.body, "404 page not found\n");
}

TEST(Router, NamesTheRouteClassThatTookTheRequest) {
  Router r = NamedRouter({{"GET", "/api/things/{id}"},
                          {"DELETE", "/api/things/{id}"},
                          {"GET", "/api/things/latest"}},
                         {"/", "/api/"});
  struct Case {
    const char* method;
    const char* path;
    std::string_view route;
  };
  // The route is the pattern and not the path, so ids 7 and 8 fall into one class. Fallbacks are
  // named by their prefix with a star, and a 405 still names the pattern that refused the method.
  const Case cases[] = {
      {"GET", "/api/things/7", "/api/things/{id}"},
      {"DELETE", "/api/things/8", "/api/things/{id}"},
      {"GET", "/api/things/latest", "/api/things/latest"},
      {"PUT", "/api/things/9", "/api/things/{id}"},         // 405
      {"DELETE", "/api/things/latest", "/api/things/latest"},  // 405 of the literal one
      {"GET", "/api/other/1", "/api/*"},
      {"GET", "/js/app.js", "/*"},
      {"GET", "/api//things", ""},  // redirected to its normal form
  };
  for (const auto& c : cases) {
    Request req = Make(c.method, c.path);
    Response res;
    r.Serve(req, res);
    // Serve leaves its result in the request itself, so it is read from there after the call.
    EXPECT_EQ(req.route, c.route) << c.method << " " << c.path;
  }
}

TEST(Router, NonCleanPathsAreRedirectedPermanentlyWithTheQuery) {
  // Keeps the default fallback, whose answer would be "/". The last check in the loop relies on
  // that body to notice a handler that ran.
  Router r = NamedRouter({});
  struct Case {
    std::string path, query, location;
  };
  // Climbing above the root stops there, so "/../../etc/passwd" becomes "/etc/passwd", and a final
  // slash survives as in "/fonts/". The path is held decoded and must be encoded again for
  // Location, hence "/a%20b/c"; the query is passed on unchanged.
  const Case cases[] = {
      {"/api//me", "", "/api/me"},
      {"//api/me", "x=1&y=2", "/api/me?x=1&y=2"},
      {"/api/./me", "", "/api/me"},
      {"/api/x/../me", "a=b", "/api/me?a=b"},
      {"/../../etc/passwd", "", "/etc/passwd"},
      {"/fonts//", "", "/fonts/"},
      {"/a b/./c", "", "/a%20b/c"},
  };
  for (const auto& c : cases) {
    // POST is redirected like GET, so the rule does not depend on the method.
    for (const char* method : {"GET", "POST"}) {
      Request req = Make(method, c.path, c.query);
      Response res;
      r.Serve(req, res);
      EXPECT_EQ(res.status, 301u) << c.path;
      EXPECT_EQ(res.headers.Get("Location"), c.location) << c.path;
      EXPECT_NE(res.body, "/") << "the handler must not run for " << c.path;
    }
  }
}

TEST(Router, SecurityHeadersOnEveryKindOfAnswer) {
  Router r;
  // Sets an error status itself, to show that the headers do not depend on success.
  r.Handle("GET", "/api/health", [](Request&, Response& res) {
    res.status = 405;
    res.body = "{}";
  });
  // The wrapper refers to r and does not copy it, so the router must outlive it.
  Handler h = WithSecurityHeaders([&r](Request& req, Response& res) { r.Serve(req, res); });
  // One path for each origin of an answer: a handler, the redirect to the normal path, and the
  // router's own 404.
  for (const char* path : {"/api/health", "/api//health", "/unrouted"}) {
    Request req = Make("GET", path);
    Response res;
    h(req, res);
    EXPECT_EQ(res.headers.Get("X-Content-Type-Options"), "nosniff") << path;
    EXPECT_EQ(res.headers.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(res.headers.Get("Referrer-Policy"), "no-referrer") << path;
  }
}

TEST(Path, CleanAndNormalTables) {
  // The cleaning is purely textual. A final slash is dropped, an empty path becomes ".", and ".."
  // is kept only where a relative path has nothing left to cancel: "a/../.." loses a and leaves
  // "..".
  const std::pair<std::string, std::string> clean[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"a/../..", ".."},
      {"/a/../..", "/"},
      {"./a//b/./c", "a/b/c"},
      {"/x/./y/../z", "/x/z"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;
  // Differs from CleanPath in two ways: the result starts with a slash, and a final slash is kept,
  // because "/a/" and "/a" are different resources to the router.
  const std::pair<std::string, std::string> normal[] = {
      {"", "/"}, {"/", "/"}, {"/a/", "/a/"}, {"/a//", "/a/"}, {"a", "/a"}, {"/a/..", "/"},
  };
  for (const auto& [in, want] : normal) EXPECT_EQ(NormalRequestPath(in), want) << in;
}

TEST(Path, PercentDecoding) {
  // An encoded slash comes out as a plain one, so after decoding it can no longer be told from a
  // separator.
  EXPECT_EQ(PercentDecodePath("/a%20b%2Fc"), "/a b/c");
  // Three escaped bytes form one UTF-8 character; lower-case hex digits are accepted.
  EXPECT_EQ(PercentDecodePath("/%e4%b8%ad"), "/中");
  // A malformed or cut-off escape fails the whole path and is not kept as literal text.
  EXPECT_EQ(PercentDecodePath("/%zz"), std::nullopt);
  EXPECT_EQ(PercentDecodePath("/%4"), std::nullopt);
  EXPECT_EQ(PercentDecodePath("/%"), std::nullopt);
}

class SpaTest : public ::testing::Test {
 protected:
  SpaTest()
      : files_{{"index.html", "<html>index</html>"},
               {"app.js", "console.log(1)"},
               {"style.css", "body{}"},
               {"fonts/a.woff2", "WOFF"}},
        tree_(files_),
        spa_(SpaHandler(tree_)) {}

  Response Get(std::string path, std::string method = "GET", std::string query = "") {
    Request req = Make(std::move(method), std::move(path), std::move(query));
    Response res;
    spa_(req, res);
    return res;
  }

  // The order of these members matters: they are initialised as declared, and each one is built
  // from the one above it.
  std::vector<EmbeddedFile> files_;
  FileTree tree_;
  Handler spa_;
};

TEST_F(SpaTest, FilesAsFilesAndEverythingElseIndex) {
  struct Case {
    std::string path;
    unsigned status;
    std::string body;
    std::string content_type;
  };
  // A path that names no file gets the index page with 200, so that addresses handled inside the
  // page survive a reload. This includes a folder, a file name with a slash after it and paths
  // under /api/, since this handler alone knows nothing of API routes.
  const Case cases[] = {
      {"/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/app.js", 200, "console.log(1)", "text/javascript; charset=utf-8"},
      {"/style.css", 200, "body{}", "text/css; charset=utf-8"},
      {"/fonts/a.woff2", 200, "WOFF", "font/woff2"},
      {"/fonts/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/app.js/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/api/nothing", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/api/health/", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/domains/7", 200, "<html>index</html>", "text/html; charset=utf-8"},
      {"/fonts/missing.woff2", 200, "<html>index</html>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // The handler does not look at the method for these paths, so POST and DELETE get the same
    // file as GET.
    for (const char* method : {"GET", "POST", "DELETE"}) {
      Response res = Get(c.path, method);
      EXPECT_EQ(res.status, c.status) << method << " " << c.path;
      EXPECT_EQ(res.body, c.body) << method << " " << c.path;
      EXPECT_EQ(res.headers.Get("Content-Type"), c.content_type) << c.path;
    }
  }
}

TEST_F(SpaTest, FileServerRedirects) {
  struct Case {
    std::string path, query, location;
  };
  // The index page has one address, its folder, so its file name redirects there. A folder without
  // its slash gains one, as relative links inside it would otherwise resolve one level too high.
  // The query is kept in both cases.
  const Case cases[] = {
      {"/index.html", "", "/"},
      {"/index.html", "a=1", "/?a=1"},
      {"/fonts", "", "/fonts/"},
      {"/fonts", "v=2", "/fonts/?v=2"},
  };
  for (const auto& c : cases) {
    Response res = Get(c.path, "GET", c.query);
    EXPECT_EQ(res.status, 301u) << c.path;
    EXPECT_EQ(res.headers.Get("Location"), c.location) << c.path;
  }
}

TEST_F(SpaTest, RangesAndRevalidation) {
  Request req = Make("GET", "/app.js");
  // Both ends of a range are included: 0-6 is seven bytes, "console", out of the file's 14.
  req.headers.Set("Range", "bytes=0-6");
  Response res;
  spa_(req, res);
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(res.body, "console");
  EXPECT_EQ(res.headers.Get("Content-Range"), "bytes 0-6/14");

  Response first = Get("/app.js");
  // The tag is taken from a first answer and sent back, so the test does not depend on how it is
  // computed.
  std::string etag(first.headers.Get("ETag"));
  ASSERT_FALSE(etag.empty());
  Request again = Make("GET", "/app.js");
  again.headers.Set("If-None-Match", etag);
  Response cached;
  spa_(again, cached);
  // A matching tag means that the client's copy is current, so the answer carries no body.
  EXPECT_EQ(cached.status, 304u);
  EXPECT_TRUE(cached.body.empty());
}

TEST(ValidTreeName, Table) {
  // Names are relative, with single slashes between parts and none at either end. Parts "." and
  // ".." are refused and not resolved, so "a/../b" is invalid although it could be read as "b".
  const std::pair<std::string, bool> cases[] = {
      {"index.html", true},   {"fonts/a.woff2", true}, {"", false},
      {"/index.html", false}, {"fonts/", false},       {"a//b", false},
      {"./a", false},         {"a/../b", false},       {"..", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ValidTreeName(name), want) << name;
}

}  // namespace
}  // namespace qv::http
