// The fake answers like the service where the panel's tests lean on it.
#include "cf/transport.h"
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;
using nlohmann::json;

// These tests call Perform directly and go past Client, because they need requests that the client
// would not send, such as an empty token or a page size out of range.
class FakeCloudflareTest : public CloudflareTest {
 protected:
  HttpResponse Send(const std::string& method, const std::string& path,
                    std::optional<std::string> body = std::nullopt,
                    const std::string& token = kToken) {
    HttpRequest request{.method = method,
                        .url = fake_.base_url() + "/client/v4" + path,
                        .headers = {{"Authorization", "Bearer " + token}},
                        .body = std::move(body)};
    auto response = Perform(request);
    // The ASSERT macros work only in functions that return void, so a failed transfer is recorded
    // here and an empty response is returned. The checks of the caller then fail as well, but
    // nothing dereferences a missing value.
    EXPECT_TRUE(response.has_value());
    return response.value_or(HttpResponse{});
  }
  // Works only for an envelope with at least one error. For other answers the parse or the
  // conversion to int throws, which googletest reports as a failed test.
  static int FirstCode(const HttpResponse& r) { return json::parse(r.body)["errors"][0]["code"]; }
};

TEST_F(FakeCloudflareTest, RefusesUnknownAndMalformedTokens) {
  auto unknown = Send("GET", "/zones", std::nullopt, "nope");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_EQ(FirstCode(unknown), 1000);
  // An empty token still sends the header, as "Bearer " with nothing behind it. The fake treats
  // that as malformed, 400, and not as an unknown token, 401.
  auto malformed = Send("GET", "/zones", std::nullopt, "");
  EXPECT_EQ(malformed.status, 400);
  EXPECT_EQ(FirstCode(malformed), 6003);
  fake_.AddAccount("other", "Other");
  fake_.AddAccountToken("acct", "other");
  // The token is known but tied to the account "other", so asking for kAccount gives 403 and not
  // 401.
  EXPECT_EQ(Send("GET", "/accounts/" + std::string(kAccount) + "/cfd_tunnel", std::nullopt, "acct")
                .status,
            403);
}

TEST_F(FakeCloudflareTest, EnforcesPageSizesAndReportsResultInfo) {
  for (int i = 0; i < 7; ++i) fake_.AddZone("z" + std::to_string(i) + ".example", kAccount);
  // The refused sizes lie just outside the range: 4 is one below the 5 accepted further down, and
  // 51 is one above the 50 the client uses for accounts. Tunnels have a higher limit; the client
  // asks for 1000 of them per page.
  EXPECT_EQ(Send("GET", "/zones?per_page=51").status, 400);
  EXPECT_EQ(Send("GET", "/zones?per_page=4").status, 400);
  EXPECT_EQ(Send("GET", "/accounts?per_page=51").status, 400);
  EXPECT_EQ(Send("GET", "/accounts/" + std::string(kAccount) + "/cfd_tunnel?per_page=1001").status,
            400);
  auto page = json::parse(Send("GET", "/zones?per_page=5&page=2").body);
  EXPECT_EQ(page["result"].size(), 2u);
  // Seven zones at five per page leave two for page 2. "count" is the size of this page,
  // "total_count" covers all pages, and 7 / 5 rounded up gives two pages.
  EXPECT_EQ(page["result_info"],
            json::parse(R"({"page":2,"per_page":5,"count":2,"total_count":7,"total_pages":2})"));
}

TEST_F(FakeCloudflareTest, FaultsApplyByRouteAndCount) {
  fake_.InjectFault("GET", "/zones/*", Fault::Raw(502, "<html>gateway</html>").Times(1));
  auto first = Send("GET", "/zones/abc");
  EXPECT_EQ(first.status, 502);
  EXPECT_EQ(first.body, "<html>gateway</html>");
  EXPECT_EQ(Send("GET", "/zones/abc").status, 404);  // served normally again
  EXPECT_EQ(Send("GET", "/zones").status, 200);      // "*" stays within one segment

  // The log takes the same route patterns as the faults. Of the three requests sent, the plain
  // /zones does not match, and the one answered by the fault is logged like the other.
  auto log = fake_.Requests("GET", "/zones/*");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].target, "/client/v4/zones/abc");
  EXPECT_EQ(log[0].headers.at("authorization"), "Bearer user-token-1");
}

TEST_F(FakeCloudflareTest, TunnelNamesAndIngressAreChecked) {
  const std::string tunnels = "/accounts/" + std::string(kAccount) + "/cfd_tunnel";
  auto created = Send("POST", tunnels, R"({"name":"blog","config_src":"cloudflare"})");
  ASSERT_EQ(created.status, 200);
  // The name is still held by the tunnel created above, which makes this a conflict.
  EXPECT_EQ(Send("POST", tunnels, R"({"name":"blog"})").status, 409);
  std::string id = json::parse(created.body)["result"]["id"];
  const std::string configurations = tunnels + "/" + id + "/configurations";
  // A list is accepted only if it ends in a rule without a hostname: the empty list and the list
  // ending in a named host are refused, the lone http_status:404 rule passes. PutTunnelConfig adds
  // such a rule for callers that leave it out.
  EXPECT_EQ(Send("PUT", configurations, R"({"config":{"ingress":[]}})").status, 400);
  EXPECT_EQ(
      Send("PUT", configurations, R"({"config":{"ingress":[{"hostname":"a","service":"x"}]}})")
          .status,
      400);
  EXPECT_EQ(Send("PUT", configurations, R"({"config":{"ingress":[{"service":"http_status:404"}]}})")
                .status,
            200);
  EXPECT_EQ(Send("GET", tunnels + "/unknown-id").status, 404);
}

TEST_F(FakeCloudflareTest, RecordsRefuseZeroTtlAndCompleteRelativeNames) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  const std::string records = "/zones/" + zone + "/dns_records";
  // An explicit ttl of 0 is an error, while the same record without a ttl is accepted below.
  auto zero = Send("POST", records, R"({"type":"CNAME","name":"a","content":"b.net","ttl":0})");
  EXPECT_EQ(zero.status, 400);
  EXPECT_EQ(FirstCode(zero), 9021);
  auto ok = Send("POST", records, R"({"type":"CNAME","name":"a","content":"b.net"})");
  EXPECT_EQ(ok.status, 200);
  // The record was sent as "a" but is stored under its full name, so lookups have to use
  // a.example.com.
  EXPECT_TRUE(fake_.FindRecord(zone, "a.example.com", "CNAME").has_value());
}

}  // namespace
}  // namespace qv::cf
