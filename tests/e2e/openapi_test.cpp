// The API's own description served by the real executable: only to logged-in users,
// cache-friendly, every operation complete. (That it covers the route table is checked
// against the router itself in the API tests.)
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

// One panel process and one login serve the whole suite. The tests can share them because they
// only read, or send methods that must be refused, so none leaves anything behind for the next.
// Tokens go in through authed(), while requests without a login use the panel's plain client.
class OpenApiTest : public ::testing::Test {
 protected:
  // gtest runs this once before the first test of the suite, so the members it fills have to be
  // static.
  static void SetUpTestSuite() {
    panel_ = new PanelProcess();
    token_ = LoginToken(panel_->client());
  }
  static void TearDownTestSuite() {
    delete panel_;
    panel_ = nullptr;
  }

  static HttpClient authed() { return panel_->client().WithBearer(token_); }
  static nlohmann::json Document() {
    auto res = authed().Get("/api/openapi.json");
    EXPECT_EQ(res.status, 200) << res.error << res.body;
    return res.Json();
  }

  // A pointer, so that the process starts with the suite and ends in TearDownTestSuite() rather
  // than with the test program's static objects.
  static PanelProcess* panel_;
  static std::string token_;
};

PanelProcess* OpenApiTest::panel_ = nullptr;
std::string OpenApiTest::token_;

TEST_F(OpenApiTest, OnlyForLoggedInUsers) {
  struct Case {
    HttpClient client;
    std::string what;
    int status;
  };
  const Case cases[] = {
      {panel_->client(), "no session", 401},
      {panel_->client().WithBearer("not-a-token"), "a made-up bearer token", 401},
      {panel_->client().WithSessionCookie(std::string(43, 'A')), "a made-up cookie", 401},
      {authed(), "the login's bearer token", 200},
      {panel_->client().WithSessionCookie(token_), "the login's cookie", 200},
  };
  for (const auto& c : cases) {
    auto res = c.client.Get("/api/openapi.json");
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    if (c.status == 401) EXPECT_EQ(res.ErrorText(), "未登录") << c.what;
  }
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    // Sent with a valid login, so the refusal comes from the method and not from a missing
    // session.
    auto res = authed().Do(method, "/api/openapi.json", "{}");
    EXPECT_EQ(res.status, 405) << method;
    EXPECT_EQ(res.ErrorText(), "method not allowed") << method;
  }
}

TEST_F(OpenApiTest, DocumentParsesAndNamesThisVersion) {
  auto res = authed().Get("/api/openapi.json");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  // Answers never carry a raw "<": the document holds SVG and HTML in its texts.
  EXPECT_EQ(res.body.find('<'), std::string::npos);
  const auto doc = res.Json();
  ASSERT_TRUE(doc.is_object()) << res.body.substr(0, 200);
  EXPECT_EQ(doc.value("openapi", ""), "3.1.0");
  // The health route answers without a login, hence the plain client.
  auto health = panel_->client().Get("/api/health").Json();
  // The two fallbacks differ, so a version missing on both sides does not pass as equal.
  EXPECT_EQ(doc["info"].value("version", ""), health.value("version", "?"))
      << "docs/openapi.yaml names another version than the executable";
  EXPECT_TRUE(doc["components"]["securitySchemes"].contains("sessionCookie"));
  EXPECT_TRUE(doc["components"]["securitySchemes"].contains("bearerToken"));
}

TEST_F(OpenApiTest, RevalidationAnswersNotModified) {
  auto first = authed().Get("/api/openapi.json");
  ASSERT_EQ(first.status, 200);
  const std::string etag = first.Header("ETag");
  ASSERT_FALSE(etag.empty());
  // "private" keeps shared caches from storing the document. "no-cache" lets a browser store it
  // but makes it ask again before each use, which is when the tag is sent.
  EXPECT_EQ(first.Header("Cache-Control"), "private, no-cache");
  struct Case {
    std::string if_none_match;
    int status;
  };
  // Only the exact tag earns a 304. "*x" is not the wildcard "*", and the last case is the tag
  // without its first character. Malformed values, even a very long one, get the full document and
  // not an error.
  const Case cases[] = {
      {etag, 304},           {"\"0000000000000000\"", 200},
      {"*x", 200},           {std::string(4000, '"'), 200},
      {etag.substr(1), 200},
  };
  for (const auto& c : cases) {
    auto res = authed().Get("/api/openapi.json", {{"If-None-Match", c.if_none_match}});
    EXPECT_EQ(res.status, c.status) << c.if_none_match.substr(0, 40);
    // A 304 has to carry the tag as well, so the client can go on using it for its stored copy.
    EXPECT_EQ(res.Header("ETag"), etag);
    if (c.status == 304) EXPECT_TRUE(res.body.empty());
    if (c.status == 200) EXPECT_EQ(res.body, first.body);
  }
  // Without a session, knowing the tag is worth nothing.
  auto stranger = panel_->client().Get("/api/openapi.json", {{"If-None-Match", etag}});
  // The login is checked before the tag: a 304 here would confirm to a stranger which document is
  // current.
  EXPECT_EQ(stranger.status, 401);
}

TEST_F(OpenApiTest, ConcurrentReadersGetTheSameDocument) {
  const std::string expected = authed().Get("/api/openapi.json").body;
  ASSERT_FALSE(expected.empty());
  std::vector<std::thread> readers;
  std::atomic<int> same{0};
  for (int i = 0; i < 16; ++i) {
    // Each thread makes its own client through authed(); the atomic counter is the only thing they
    // write in common. The comparison is asserted after all have joined.
    readers.emplace_back([&] {
      auto res = authed().Get("/api/openapi.json");
      if (res.status == 200 && res.body == expected) ++same;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(same.load(), 16);
}

TEST_F(OpenApiTest, EveryOperationIsComplete) {
  // Kept in a local variable because the loops below hold references into it.
  const auto doc = Document();
  const std::set<std::string> methods = {"get", "put", "post", "delete", "patch"};
  std::set<std::string> operation_ids;
  for (const auto& [path, item] : doc["paths"].items()) {
    for (const auto& [method, op] : item.items()) {
      // A path item may also hold keys that are no methods, such as shared parameters.
      if (!methods.count(method)) continue;
      const std::string what = method + " " + path;
      const std::string id = op.value("operationId", "");
      EXPECT_FALSE(id.empty()) << what;
      // insert() reports false in second when the id was already taken by an operation seen
      // earlier.
      EXPECT_TRUE(operation_ids.insert(id).second) << what << ": operationId " << id << " twice";
      // ASSERT, because reading a missing key of a const json with [] is undefined behaviour; the
      // next line relies on the key being there.
      ASSERT_TRUE(op.contains("responses")) << what;
      const auto& responses = op["responses"];
      EXPECT_TRUE(responses.contains("200")) << what << " documents no success";
      // Open routes say so with an empty security list; every other one answers 401.
      const bool open = op.contains("security") && op["security"].empty();
      EXPECT_EQ(responses.contains("401") || open, true) << what << " documents no 401";
    }
  }
  // Guards against a document with few or no paths, for which the loops above would pass without
  // checking much.
  EXPECT_GE(operation_ids.size(), 40u);
}

TEST_F(OpenApiTest, MethodsOutsideTheDocumentAreRefusedWithTheAllowedOnes) {
  // A route that took a method the document does not list would fail here; only methods
  // the document leaves out are sent, so nothing is changed.
  const auto doc = Document();
  int probed = 0;
  for (const auto& [path, item] : doc["paths"].items()) {
    // The router needs a concrete path. Whether something with the id 1 exists does not matter,
    // since the method has to be refused before anything is looked up.
    const std::string concrete = std::regex_replace(path, std::regex(R"(\{id\})"), "1");
    std::vector<std::string> allowed;
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      std::string key = method;
      // The document writes its methods in lower case and requests use upper case; the key is
      // lowered only for the lookup.
      std::transform(key.begin(), key.end(), key.begin(), ::tolower);
      if (item.contains(key)) allowed.push_back(method);
    }
    for (const std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
      if (std::ranges::find(allowed, method) != allowed.end()) continue;
      auto res = authed().Do(method, concrete, "{}");
      EXPECT_EQ(res.status, 405) << method << " " << concrete << ": " << res.body;
      auto allow = res.Header("Allow");
      // Every documented method must appear in Allow. Further ones there are not held against it.
      for (const auto& m : allowed) EXPECT_NE(allow.find(m), std::string::npos) << concrete;
      ++probed;
    }
  }
  // Shows that the loops really sent requests: with hardly any paths read, or every method found
  // allowed, the test would otherwise pass unnoticed.
  EXPECT_GT(probed, 80);
}

}  // namespace
}  // namespace qv::testing
