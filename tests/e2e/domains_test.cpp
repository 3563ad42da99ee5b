// Credential, overview and domain endpoints end to end against a fake Cloudflare.
#include "e2e/publishing_fixture.h"

namespace qv::testing {
namespace {

// Compared whole, so an active zone has to be answered with exactly this text, both when it is
// bound and when its detail is read.
constexpr char kActiveHint[] = "域名已在云端生效，可直接添加映射。";
// Compared only as a prefix, so the rest of the sentence may change freely. For a zone that was
// just created another sentence comes in front of it.
constexpr char kNameServerHintStart[] = "请到域名注册商将 NS（域名服务器）修改为下方提供的地址";

// A panel with an account and a token in the fake, but nothing saved yet.
class FreshPanelTest : public PublishingTest {
 protected:
  // The base SetUp is not called, so tests on this fixture cannot count on a saved credential or
  // on domain_id_ and zone_id_. The account and token go into the fake before the panel starts.
  void SetUp() override {
    cf_.AddAccount(kAccount, "Main");
    cf_.AddToken(kToken);
    StartPanel();
  }
};

TEST_F(FreshPanelTest, CredentialIsVerifiedTrimmedMaskedAndDiscovered) {
  auto before = api_.Get("/api/credential");
  EXPECT_EQ(before.status, 200);
  EXPECT_EQ(before.Json(), nlohmann::json::parse(R"({"configured": false})"));

  auto refused = api_.Put("/api/credential", R"({"api_token": "wrong-token"})");
  EXPECT_EQ(refused.status, 400);
  // rfind with position 0 can only match at the very start, which makes it a prefix test; the
  // detail from the cloud after the prefix is left open.
  EXPECT_EQ(refused.ErrorText().rfind("Token 校验失败: 云端错误: ", 0), 0u) << refused.body;
  // Two blanks are trimmed to nothing, so this takes the empty-token error and not the
  // failed-verification one.
  EXPECT_EQ(api_.Put("/api/credential", R"({"api_token": "  "})").ErrorText(),
            "API Token 不能为空");
  // Neither refused attempt may leave a half-saved credential behind.
  EXPECT_EQ(api_.Get("/api/credential").Json()["configured"], false);

  // The raw string hands the backslash and n to the JSON parser, so the token really arrives with
  // a leading space and a trailing newline. POST is accepted here as PUT is above.
  auto saved = api_.Post("/api/credential", R"({"api_token": " cf-token-abcdef123456\n"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.Json()["account_id"], kAccount);
  EXPECT_EQ(saved.Json()["accounts"], nlohmann::json::parse(std::string(R"([{"id": ")") + kAccount +
                                                            R"(", "name": "Main"}])"));
  // The token went out trimmed.
  auto verify = cf_.Requests("GET", "/user/tokens/verify");
  ASSERT_FALSE(verify.empty());
  // The last verification is the one that belongs to this save; the refused token may have caused
  // earlier ones.
  EXPECT_EQ(verify.back().headers["authorization"], std::string("Bearer ") + kToken);

  auto shown = api_.Get("/api/credential").Json();
  EXPECT_EQ(shown["configured"], true);
  // The mask keeps the first four and last four characters around an ellipsis:
  // cf-token-abcdef123456 becomes cf-t…3456. The escape takes exactly four hex digits, so the 3456
  // after it stays plain text.
  EXPECT_EQ(shown["api_token"], "cf-t\u20263456");
  EXPECT_EQ(shown["account_id"], kAccount);
  EXPECT_FALSE(shown["verified_at"].get<std::string>().empty());
  EXPECT_EQ(api_.Do("DELETE", "/api/credential").status, 405);
}

TEST_F(FreshPanelTest, TokenWithoutAccountsIsRefusedAndKeepsTheStoredOne) {
  ASSERT_EQ(api_.Put("/api/credential", R"({"api_token": "cf-token-abcdef123456"})").status, 200);
  cf_.AddToken("lonely-token-000000");  // sees every account, but the listing comes back empty
  cf_.InjectFault("GET", "/accounts",
                  fake::Fault::Raw(200, R"({"success":true,"errors":[],"messages":[],"result":[]})",
                                   "application/json"));
  auto res = api_.Put("/api/credential", R"({"api_token": "lonely-token-000000"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), "Token 下未找到可用 Account，请手动填写 Account ID");
  // Read from the store because the API shows the token masked; the refused token must not have
  // replaced the earlier one.
  EXPECT_EQ(OpenStore()->GetCredential()->api_token, kToken);
}

TEST_F(FreshPanelTest, MissingAccountIdIsDiscoveredOnFirstUseAndWrittenBack) {
  // Written straight to the store, past the API's own discovery. The account ID is a single space,
  // which has to count as missing.
  ASSERT_TRUE(OpenStore()->SetCredential({kToken, " ", "", ""}).has_value());
  cf_.AddZone("example.com", kAccount);
  // Binding a domain needs the account, so this is the first use that triggers the discovery.
  ASSERT_EQ(api_.Post("/api/domains", R"({"name": "example.com"})").status, 200);
  EXPECT_EQ(api_.Get("/api/credential").Json()["account_id"], kAccount);
  bool logged = false;
  for (const auto& line : panel_->LogMessages())
    logged |= line == "auto-filled account_id from token";
  EXPECT_TRUE(logged) << panel_->Stderr();
}

TEST_F(FreshPanelTest, WithoutCredentialCloudflareRoutesAsk) {
  auto res = api_.Post("/api/domains", R"({"name": "example.com"})");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), "请先配置 API Token（凭证管理）");
  auto overview = api_.Get("/api/overview");
  ASSERT_EQ(overview.status, 200);
  // Whether a connector runs depends on the whole machine (other tests start them).
  auto body = overview.Json();
  EXPECT_TRUE(body["connector"]["running"].is_boolean()) << overview.body;
  // Only the type of the running flag is checked above; with the connector removed, the rest can
  // be compared whole, so a field added to the overview fails this test until it is listed here.
  body.erase("connector");
  EXPECT_EQ(body,
            nlohmann::json::parse(
                "{\"credential_configured\": false, \"domain_count\": 0, "
                "\"listen\": \"127.0.0.1:" +
                std::to_string(panel_->port()) +
                "\", \"mapping_count\": 0, \"must_change_password\": true, "
                "\"remote_panel\": {\"enabled\": false, \"hostname\": \"\"}, "
                "\"second_factor\": false, "
                "\"services\": {\"down\": 0, \"off\": 0, \"unknown\": 0, \"up\": 0}}"));
}

TEST_F(PublishingTest, BindNormalisesTheNameAndCreatesMissingZones) {
  // Traced through: the outer blanks go, both schemes are stripped, the path is cut at the slash
  // and the rest is lower-cased, which leaves shop.example.org.
  auto res =
      api_.Post("/api/domains", R"({"name": "  HTTP://HTTPS://Shop.Example.ORG/some/path "})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto body = res.Json();
  EXPECT_EQ(body["created"], true);
  EXPECT_EQ(body["domain"]["name"], "shop.example.org");
  auto zone = cf_.ZoneByName("shop.example.org");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(body["domain"]["zone_id"], zone->id);
  EXPECT_EQ(body["name_servers_list"], nlohmann::json(zone->name_servers));
  EXPECT_EQ(body["hint"].get<std::string>().rfind(
                std::string("已将域名添加到云端。") + kNameServerHintStart, 0),
            0u)
      << body["hint"];
  auto create = cf_.Requests("POST", "/zones");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_EQ(create[0].Json()["jump_start"], false);
  EXPECT_EQ(create[0].Json()["type"], "full");

  // Binding an active zone again updates its row instead of adding one.
  auto again = api_.Post("/api/domains", R"({"name": "Example.com"})");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.Json()["created"], false);
  EXPECT_EQ(again.Json()["hint"], kActiveHint);
  // The mixed-case name has to find the row the fixture already made, so the ID stays the same.
  EXPECT_EQ(again.Json()["domain"]["id"], domain_id_);
  auto list = api_.Get("/api/domains").Json();
  ASSERT_EQ(list.size(), 2u);
  // The order follows creation, not the last change: example.com was bound again after this one
  // and still comes second.
  EXPECT_EQ(list[0]["name"], "shop.example.org");  // newest first
  EXPECT_TRUE(list[0]["name_servers_list"].is_array());

  // Nothing is left once the scheme and blanks are removed, so this counts as an empty name.
  EXPECT_EQ(api_.Post("/api/domains", R"({"name": " https:// "})").ErrorText(), "请输入域名");
  cf_.InjectFault("POST", "/zones",
                  fake::Fault::Refuse(403, 9109, "Unauthorized to access requested resource"));
  EXPECT_EQ(api_.Post("/api/domains", R"({"name": "new.example.net"})").ErrorText(),
            "自动添加域名失败: 云端错误: Unauthorized to access requested resource。请确认 Token "
            "权限足够，或先在云端手动添加该域名后再同步。");
}

TEST_F(PublishingTest, PendingZoneWithOtherCaseStatusIsNotActive) {
  fake::FakeZone zone;
  zone.name = "pending.example.net";
  zone.account_id = kAccount;
  // The status is compared case-sensitively: only lower-case "active" counts, so this zone still
  // gets the name server hint. The zone already exists, so the hint lacks the sentence about
  // having been added.
  zone.status = "Active";
  cf_.AddZone(zone);
  auto res = api_.Post("/api/domains", R"({"name": "pending.example.net"})");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Json()["hint"].get<std::string>().rfind(kNameServerHintStart, 0), 0u);
}

TEST_F(PublishingTest, DetailRefreshAndUnbind) {
  cf_.AddRecord(zone_id_, "A", "www.example.com", "192.0.2.1", true);
  const std::string path = "/api/domains/" + std::to_string(domain_id_);
  auto detail = api_.Get(path);
  ASSERT_EQ(detail.status, 200);
  auto body = detail.Json();
  EXPECT_EQ(body["domain"]["status"], "active");
  EXPECT_EQ(body["hint"], kActiveHint);
  ASSERT_EQ(body["dns_records"].size(), 1u);
  EXPECT_EQ(body["dns_records"][0]["name"], "www.example.com");

  auto refreshed = api_.Post(path + "/refresh", "");
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(refreshed.Json()["status"], "active");
  EXPECT_EQ(refreshed.Json()["dns_records"].size(), 1u);

  // A mapping survives the unbinding of its domain.
  ASSERT_EQ(CreateMapping("app.example.com", "127.0.0.1:3000").status, 200);
  EXPECT_EQ(api_.Do("DELETE", path).status, 200);
  EXPECT_EQ(api_.Get(path).status, 404);
  auto mappings = api_.Get("/api/mappings").Json();
  ASSERT_EQ(mappings.size(), 1u);
  // The mapping keeps pointing at the ID of the removed domain row, so code reading mappings must
  // cope with a domain_id that no longer resolves.
  EXPECT_EQ(mappings[0]["domain_id"], domain_id_);
}

TEST_F(PublishingTest, DetailWorksWithoutCredential) {
  // A stored but blank credential counts as not configured, as the overview confirms at the end.
  ASSERT_TRUE(OpenStore()->SetCredential({"", "", "", ""}).has_value());
  auto detail = api_.Get("/api/domains/" + std::to_string(domain_id_));
  ASSERT_EQ(detail.status, 200);
  EXPECT_EQ(detail.Json()["domain"]["status"], "active");
  // Null, not an empty list: the records were not fetched, which differs from a zone that has
  // none. Status and name servers come from the stored row.
  EXPECT_TRUE(detail.Json()["dns_records"].is_null());
  EXPECT_EQ(detail.Json()["domain"]["name_servers_list"].size(), 2u);
  EXPECT_EQ(api_.Get("/api/overview").Json()["credential_configured"], false);
}

TEST_F(PublishingTest, DomainSubPathErrors) {
  const std::string id = std::to_string(domain_id_);
  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // A known path with the wrong method gives 405, an unknown sub-path 404. An ID that is not a
  // number is a 400, while a well-formed one without a row, such as 999, is a 404 with its own
  // text.
  const std::vector<Case> cases = {
      {"GET", "/api/domains/abc", 400, "无效 ID"},
      {"GET", "/api/domains/", 404, "not found"},
      {"GET", "/api/domains/" + id + "/refresh", 405, "method not allowed"},
      {"POST", "/api/domains/999/refresh", 404, "域名不存在"},
      {"GET", "/api/domains/" + id + "/other", 404, "not found"},
      {"PUT", "/api/domains/" + id, 405, "method not allowed"},
      {"PUT", "/api/domains", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.ErrorText(), c.error) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace qv::testing
