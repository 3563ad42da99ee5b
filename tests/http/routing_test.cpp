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
  req.target = req.path + (req.raw_query.empty() ? "" : "?" + req.raw_query);
  return req;
}

// A router whose handlers answer with their own pattern.
Router NamedRouter(std::initializer_list<const char*> patterns) {
  Router r;
  for (const char* p : patterns) {
    r.Handle(p, [p](Request&, Response& res) { res.body = p; });
  }
  return r;
}

TEST(Router, MostSpecificPatternWins) {
  Router r = NamedRouter({"/", "/api/health", "/api/domains", "/api/domains/", "/api/tunnel",
                          "/api/tunnel/start", "/api/mappings/"});
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"/", "/"},
      {"/api/health", "/api/health"},
      {"/api/health/", "/"},  // exact patterns do not cover paths below them
      {"/api/healthz", "/"},
      {"/api/nothing", "/"},
      {"/api/", "/"},
      {"/api/domains", "/api/domains"},
      {"/api/domains/", "/api/domains/"},
      {"/api/domains/7/dns", "/api/domains/"},
      {"/api/tunnel/", "/"},  // no subtree pattern for it
      {"/api/tunnel/start", "/api/tunnel/start"},
      {"/api/tunnel/start/x", "/"},
      {"/api/mappings", "/"},  // only the subtree pattern exists
      {"/api/mappings/3", "/api/mappings/"},
      {"/app.js", "/"},
  };
  for (const auto& c : cases) {
    for (const char* method : {"GET", "POST", "DELETE", "BREW"}) {
      Request req = Make(method, c.path);
      Response res;
      r.Serve(req, res);
      EXPECT_EQ(res.status, 200u) << method << " " << c.path;
      EXPECT_EQ(res.body, c.want) << method << " " << c.path;
    }
  }
}

TEST(Router, NonCleanPathsAreRedirectedPermanentlyWithTheQuery) {
  Router r = NamedRouter({"/"});
  struct Case {
    std::string path, query, location;
  };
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
    for (const char* method : {"GET", "POST"}) {
      Request req = Make(method, c.path, c.query);
      Response res;
      r.Serve(req, res);
      EXPECT_EQ(res.status, 301u) << c.path;
      EXPECT_EQ(FromBeast(res.headers["Location"]), c.location) << c.path;
      EXPECT_NE(res.body, "/") << "the handler must not run for " << c.path;
    }
  }
}

TEST(Router, SecurityHeadersOnEveryKindOfAnswer) {
  Router r;
  r.Handle("/api/health", [](Request&, Response& res) {
    res.status = 405;
    res.body = "{}";
  });
  Handler h = WithSecurityHeaders([&r](Request& req, Response& res) { r.Serve(req, res); });
  for (const char* path : {"/api/health", "/api//health", "/unrouted"}) {
    Request req = Make("GET", path);
    Response res;
    h(req, res);
    EXPECT_EQ(FromBeast(res.headers["X-Content-Type-Options"]), "nosniff") << path;
    EXPECT_EQ(FromBeast(res.headers["X-Frame-Options"]), "DENY") << path;
    EXPECT_EQ(FromBeast(res.headers["Referrer-Policy"]), "no-referrer") << path;
  }
}

TEST(Path, CleanAndNormalTables) {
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
  const std::pair<std::string, std::string> normal[] = {
      {"", "/"}, {"/", "/"}, {"/a/", "/a/"}, {"/a//", "/a/"}, {"a", "/a"}, {"/a/..", "/"},
  };
  for (const auto& [in, want] : normal) EXPECT_EQ(NormalRequestPath(in), want) << in;
}

TEST(Path, PercentDecoding) {
  EXPECT_EQ(PercentDecodePath("/a%20b%2Fc"), "/a b/c");
  EXPECT_EQ(PercentDecodePath("/%e4%b8%ad"), "/中");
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
    for (const char* method : {"GET", "POST", "DELETE"}) {
      Response res = Get(c.path, method);
      EXPECT_EQ(res.status, c.status) << method << " " << c.path;
      EXPECT_EQ(res.body, c.body) << method << " " << c.path;
      EXPECT_EQ(FromBeast(res.headers["Content-Type"]), c.content_type) << c.path;
    }
  }
}

TEST_F(SpaTest, FileServerRedirects) {
  struct Case {
    std::string path, query, location;
  };
  const Case cases[] = {
      {"/index.html", "", "/"},
      {"/index.html", "a=1", "/?a=1"},
      {"/fonts", "", "/fonts/"},
      {"/fonts", "v=2", "/fonts/?v=2"},
  };
  for (const auto& c : cases) {
    Response res = Get(c.path, "GET", c.query);
    EXPECT_EQ(res.status, 301u) << c.path;
    EXPECT_EQ(FromBeast(res.headers["Location"]), c.location) << c.path;
  }
}

TEST_F(SpaTest, RangesAndRevalidation) {
  Request req = Make("GET", "/app.js");
  req.headers.set("Range", "bytes=0-6");
  Response res;
  spa_(req, res);
  EXPECT_EQ(res.status, 206u);
  EXPECT_EQ(res.body, "console");
  EXPECT_EQ(FromBeast(res.headers["Content-Range"]), "bytes 0-6/14");

  Response first = Get("/app.js");
  std::string etag(FromBeast(first.headers["ETag"]));
  ASSERT_FALSE(etag.empty());
  Request again = Make("GET", "/app.js");
  again.headers.set("If-None-Match", etag);
  Response cached;
  spa_(again, cached);
  EXPECT_EQ(cached.status, 304u);
  EXPECT_TRUE(cached.body.empty());
}

TEST(ValidTreeName, Table) {
  const std::pair<std::string, bool> cases[] = {
      {"index.html", true},   {"fonts/a.woff2", true}, {"", false},
      {"/index.html", false}, {"fonts/", false},       {"a//b", false},
      {"./a", false},         {"a/../b", false},       {"..", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(ValidTreeName(name), want) << name;
}

}  // namespace
}  // namespace qv::http
