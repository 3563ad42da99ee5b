// The one way every endpoint answers, reads bodies and names its client.
#include "http/json_answer.h"

#include <gtest/gtest.h>

#include "core/json.h"

namespace qv::http {
namespace {

TEST(WriteJSON, ContentTypeStatusAndTrailingNewline) {
  Response res;
  WriteJSON(
      res, 201,
      JsonObject().Add("service", "http://127.0.0.1:3000/?a=1&b=<2>").Add("b", 1).Add("a", 2));
  EXPECT_EQ(res.status, 201u);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(res.body, R"({"a":2,"b":1,"service":"http://127.0.0.1:3000/?a=1\u0026b=\u003c2\u003e"})"
                      "\n");
}

TEST(WriteJSON, RecordsKeepDeclarationOrderAndAnswerObjectsSort) {
  Response res;
  WriteJSON(res, 200,
            JsonObject::InAddedOrder().Add("id", 1).Add("hostname", "h").Add("enabled", true));
  EXPECT_EQ(res.body, "{\"id\":1,\"hostname\":\"h\",\"enabled\":true}\n");
  Response sorted;
  WriteJSON(
      sorted, 200,
      JsonObject().Add("zeta", 1).Add("alpha", JsonObject::InAddedOrder().Add("z", 1).Add("a", 2)));
  // Ordering belongs to each object: the outer one sorts "alpha" before "zeta", while the nested
  // one keeps "z" before "a".
  EXPECT_EQ(sorted.body, "{\"alpha\":{\"z\":1,\"a\":2},\"zeta\":1}\n");
}

TEST(WriteErr, SingleErrorKey) {
  Response res;
  WriteErr(res, 405, "method not allowed");
  EXPECT_EQ(res.status, 405u);
  EXPECT_EQ(res.body, "{\"error\":\"method not allowed\"}\n");
  Response zh;
  WriteErr(zh, 400, "无效请求");
  EXPECT_EQ(zh.body, "{\"error\":\"无效请求\"}\n");
}

TEST(WriteErr, InvalidUtf8InAMessageNeverThrows) {
  Response res;
  EXPECT_NO_THROW(WriteErr(res, 400, "bad \xff\xfe name"));
  EXPECT_EQ(res.status, 400u);
  // With exceptions turned off, parse marks bad input as discarded, so this checks that the answer
  // is still valid JSON despite the bytes 0xff 0xfe, which UTF-8 never contains.
  EXPECT_FALSE(Json::parse(res.body, nullptr, false).is_discarded()) << res.body;
}

TEST(DecodeJSON, StrictBodies) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Keys match in either case, but an unknown key, a value that is not a string, a truncated
  // object or invalid UTF-8 refuses the body.
  const Case cases[] = {
      {R"({"username":"admin","password":"pw"})", true},
      {R"({"USERNAME":"admin","PASSWORD":"pw"})", true},
      {R"({"username":"admin","password":"pw"} {"extra":1})", true},  // first value only
      {R"({"username":"admin","password":"pw","remember":true})", false},
      {R"({"username":["admin"]})", false},
      {"", false},
      {"username=admin&password=pw", false},
      {R"({"username":"admin")", false},
      {"{\"username\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    Request req;
    req.body = c.body;
    std::string username, password;
    auto decoded = DecodeJSON(req, {{"username", &username}, {"password", &password}});
    EXPECT_EQ(decoded.has_value(), c.ok) << c.body;
    if (decoded && c.ok) EXPECT_EQ(username, "admin") << c.body;
  }
}

TEST(ClientIP, HostPartOfThePeerOnly) {
  // A port is dropped and brackets are stripped, keeping an IPv6 zone. Bare "::1" must not lose
  // its last group as if it were a port, and an unclosed bracket comes back unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:54321", "127.0.0.1"},
      {"[::1]:8080", "::1"},
      {"[fe80::1%eth0]:1", "fe80::1%eth0"},
      {"10.0.0.7", "10.0.0.7"},
      {"::1", "::1"},
      {"[::1", "[::1"},
      {"", ""},
  };
  for (const auto& [peer, want] : cases) {
    Request req;
    req.peer = peer;
    // Both headers name an address no case expects, so reading either one would fail every row.
    req.headers.Set("X-Forwarded-For", "203.0.113.9");
    req.headers.Set("X-Real-IP", "203.0.113.9");
    EXPECT_EQ(ClientIP(req), want) << peer;
  }
}

}  // namespace
}  // namespace qv::http
