// The envelope rules of every request and the wording of their failures.
#include <string>

#include "cf/transport.h"
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;

// GetZone refuses an id of any other form before it sends a request, so a short made-up id here
// would never reach the injected answers.
constexpr char kZoneID[] = "023e105f4ecef8ad9ca31a8372d0c353";

// One raw answer and what the client must make of it. The expected error is compared as a whole,
// not as a prefix.
struct EnvelopeCase {
  const char* name;
  int status;
  std::string body;
  std::string error;  // empty: success
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const EnvelopeCase& c, std::ostream* os) { *os << c.name; }

std::string Text(std::size_t bytes) { return std::string(bytes, 'x'); }

// Joins the fake server of the fixture with the case parameter, so that a TEST_P body can use
// both.
class EnvelopeTest : public CloudflareTest, public ::testing::WithParamInterface<EnvelopeCase> {};

TEST_P(EnvelopeTest, AnswersBecomeResultsOrMessages) {
  const EnvelopeCase& c = GetParam();
  // The injected answer takes the place of the fake's own, so no zone has to be added first.
  fake_.InjectFault("GET", "/zones/*", Fault::Raw(c.status, c.body, "application/json"));
  auto zone = NewClient().GetZone("023e105f4ecef8ad9ca31a8372d0c353");
  if (c.error.empty()) {
    ASSERT_OK(zone);
  } else {
    EXPECT_FAILS_WITH(zone, c.error);
  }
}

// The cases fix the order of the decisions. A body that is not an object or null, or whose
// "success" is not a boolean, is reported with its status and text; so [] fails even with 200.
// Otherwise "success": true wins over the status, even 403, and anything else gives the first
// error's message, or the bare status if there is none, as for {} with 503. Quoted bodies are cut
// after 200 bytes: 201 bytes give 200 and an ellipsis. A result of the wrong type comes back as
// the JSON library's message and is not thrown at the caller.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvelopeTest,
    ::testing::Values(
        EnvelopeCase{"SuccessTrueWins403", 403,
                     R"({"success":true,"errors":[],"result":{"id":"z"}})", ""},
        EnvelopeCase{"SuccessFalseNoErrors", 200, R"({"success":false,"errors":[]})",
                     "云端请求失败 (200)"},
        EnvelopeCase{"ErrorsNull", 502, R"({"success":false,"errors":null})", "云端请求失败 (502)"},
        EnvelopeCase{"LiteralNull", 500, "null", "云端请求失败 (500)"},
        EnvelopeCase{"EmptyObject", 503, "{}", "云端请求失败 (503)"},
        EnvelopeCase{"FirstErrorOnly", 400,
                     R"({"success":false,"errors":[{"code":1061,"message":"a.com already exists"},)"
                     R"({"code":7000,"message":"second"}],"result":null})",
                     "云端错误: a.com already exists"},
        EnvelopeCase{"EmptyBody", 502, "", "云端接口异常 (502): "},
        EnvelopeCase{"HtmlPage", 502, "<html><body>Bad gateway</body></html>",
                     "云端接口异常 (502): <html><body>Bad gateway</body></html>"},
        EnvelopeCase{"JsonArray", 200, "[]", "云端接口异常 (200): []"},
        EnvelopeCase{"SuccessNotBoolean", 200, R"({"success":"yes"})",
                     R"(云端接口异常 (200): {"success":"yes"})"},
        EnvelopeCase{"Body200Bytes", 500, Text(200), "云端接口异常 (500): " + Text(200)},
        EnvelopeCase{"Body201Bytes", 500, Text(201), "云端接口异常 (500): " + Text(200) + "…"},
        EnvelopeCase{"ResultNull", 200, R"({"success":true,"result":null})", ""},
        EnvelopeCase{"ResultMissing", 200, R"({"success":true})", ""},
        EnvelopeCase{"ResultWrongShape", 200, R"({"success":true,"result":"text"})",
                     "[json.exception.type_error.302] type must be object, but is string"},
        EnvelopeCase{"FieldWrongType", 200, R"({"success":true,"result":{"id":7}})",
                     "[json.exception.type_error.302] type must be string, but is number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CloudflareTest, ResultIsDecodedLeniently) {
  // The answer mixes keys the test does not read back, a null where a list is expected and an
  // account without a name. None of these may fail the call: the null becomes an empty list and
  // the missing name an empty string.
  fake_.InjectFault(
      "GET", "/zones/*",
      Fault::Raw(200,
                 R"({"success":true,"messages":[{"code":1,"message":"m"}],)"
                 R"("result_info":{},"result":{"id":"023e105f4ecef8ad9ca31a8372d0c353",)"
                 R"("name":"a.com",)"
                 R"("status":"active","name_servers":null,"plan":{"x":1},)"
                 R"("account":{"id":"acc"}}})",
                 "application/json"));
  auto zone = NewClient().GetZone(kZoneID);
  ASSERT_OK(zone);
  EXPECT_EQ(zone->id, kZoneID);
  EXPECT_EQ(zone->name, "a.com");
  EXPECT_EQ(zone->account.id, "acc");
  EXPECT_EQ(zone->account.name, "");
  EXPECT_TRUE(zone->name_servers.empty());
}

TEST_F(CloudflareTest, NullResultLeavesTargetEmpty) {
  fake_.InjectFault("GET", "/zones/*",
                    Fault::Raw(200, R"({"success":true,"result":null})", "application/json"));
  auto zone = NewClient().GetZone(kZoneID);
  ASSERT_OK(zone);
  // A null result counts as success and leaves a default zone, so success alone does not prove
  // that a zone was returned; a caller has to look at the id.
  EXPECT_EQ(zone->id, "");
}

TEST_F(CloudflareTest, EveryRequestCarriesTheTwoHeadersAndNoUserAgent) {
  Client client = NewClient();
  // AddZone changes the fake directly and not over HTTP, which is why the log below holds exactly
  // the two client calls.
  ASSERT_OK(client.GetZone(fake_.AddZone("a.com", kAccount)));
  ASSERT_OK(client.SetDevelopmentMode(fake_.Zones()[0].id, true));
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r.headers.at("authorization"), "Bearer user-token-1");
    EXPECT_EQ(r.headers.at("content-type"), "application/json");
    EXPECT_FALSE(r.headers.contains("user-agent"));
    EXPECT_TRUE(r.target.starts_with("/client/v4/zones/"));
  }
  // The GET has no body although it carries the same content type header as the PATCH-like setting
  // change.
  EXPECT_TRUE(requests[0].body.empty());
  EXPECT_EQ(requests[1].Json(), nlohmann::json({{"value", "on"}}));
}

TEST_F(CloudflareTest, TransportFailureKeepsTheTransportText) {
  fake_.InjectFault("*", "**", Fault::Drop());
  auto zone = NewClient().GetZone(kZoneID);
  ASSERT_FALSE(zone);
  // Only the method and URL in front are fixed; what follows is the transport's own wording, so it
  // is merely printed on failure.
  EXPECT_TRUE(zone.error().text().starts_with("GET " + fake_.base_url() + "/client/v4/zones/" +
                                              kZoneID + ": "))
      << zone.error().text();
  // The service's prefixes must not appear, since no answer arrived that could be blamed on it.
  EXPECT_EQ(zone.error().text().find("云端"), std::string::npos);
}

TEST_F(CloudflareTest, ApiBaseComesFromTheEnvironmentWithoutTrailingSlash) {
  // This replaces the value set by the fixture's constructor and has to come before NewClient. If
  // the slash were kept, the target would begin with "//client".
  setenv("QUORV_CF_API_BASE", (fake_.base_url() + "/").c_str(), 1);
  ASSERT_OK(NewClient().ListAccounts());
  EXPECT_EQ(fake_.Requests().at(0).target, "/client/v4/accounts?per_page=50");
}

TEST(TransportTest, RefusesHeaderValuesWithLineBreaks) {
  // The line break would end the Authorization header and start a second one. The expected text is
  // about the field value and not about a connection, so the check comes before the request goes
  // out. It names the header but leaves out the value, which would hold the token.
  HttpRequest request{.method = "GET",
                      .url = "http://127.0.0.1:1/",
                      .headers = {{"Authorization", "Bearer a\r\nX-Injected: 1"}},
                      .body = std::nullopt};
  auto response = Perform(request);
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().text(), "invalid header field value for \"Authorization\"");
}

TEST(TruncateTest, CutsAtTheByteLimitWithoutSplittingCharacters) {
  EXPECT_EQ(Truncate("abc", 3), "abc");
  // The limit counts the bytes kept from the input; the ellipsis comes on top. With limit 3 the
  // result is therefore longer than 3 bytes.
  EXPECT_EQ(Truncate("abcd", 3), "abc…");
  EXPECT_EQ(Truncate("", 0), "");
  // "é" is two bytes; a cut inside it steps back before it.
  EXPECT_EQ(Truncate("aé", 2), "a…");
  // "aé" is exactly three bytes, so the cut falls behind the whole character and nothing more is
  // dropped.
  EXPECT_EQ(Truncate("aéb", 3), "aé…");
}

}  // namespace
}  // namespace qv::cf
