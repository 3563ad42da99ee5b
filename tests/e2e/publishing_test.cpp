// Publishing end to end: the real panel, a fake Cloudflare account.
#include <regex>
#include <thread>

#include "e2e/publishing_fixture.h"

namespace qv::testing {
namespace {

// Drives creating, editing, deleting and purging mappings through the panel's HTTP API, then
// compares the JSON answers with the rows read over a second store connection and with the
// tunnels, DNS records and ingress rules the fake account holds. Every test gets a fresh fixture
// with a bound domain but no tunnel and no mapping, so the first publication has to make or adopt
// a default tunnel. Faults injected into the fake show which steps have already taken effect when
// a later one is refused. Expected ingress lists run from the newest mapping to the oldest and end
// with the catch-all.
TEST_F(PublishingTest, FirstPublicationCreatesTunnelCnameAndIngress) {
  auto res = CreateMapping("  App.Example.COM ", "127.0.0.1:3000");
  ASSERT_EQ(res.status, 200) << res.body;
  auto m = res.Json();
  EXPECT_EQ(m["hostname"], "app.example.com");
  EXPECT_EQ(m["service"], "http://127.0.0.1:3000");
  EXPECT_EQ(m["enabled"], true);
  EXPECT_EQ(m["proxied"], true);
  EXPECT_EQ(m["kind"], "mapping");
  EXPECT_EQ(m["domain_id"], domain_id_);

  // A snapshot: `tunnel` below refers into this local list, so it stays valid while later requests
  // change the account. The size must be asserted first because element 0 is read next.
  auto tunnels = cf_.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  const auto& tunnel = tunnels[0];
  // The suffix differs from run to run, so only the shape is checked. regex_match covers the whole
  // name: four characters after the dash pass, three or five fail.
  EXPECT_TRUE(std::regex_match(tunnel.name, std::regex("quorvane-[a-z0-9_-]{4}"))) << tunnel.name;
  EXPECT_EQ(m["tunnel_id"], tunnel.id);
  EXPECT_EQ(DefaultTunnelID(), tunnel.id);
  // The panel must keep the tunnel in its own database together with the token the account issued,
  // not just the id in the mapping.
  auto stored = OpenStore()->GetTunnel(tunnel.id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->token, tunnel.token);

  auto record = cf_.FindRecord(zone_id_, "app.example.com", "CNAME");
  ASSERT_TRUE(record.has_value());
  // The CNAME target is derived from the tunnel id, so a record written for another tunnel would
  // fail here. Cloudflare reads the TTL of 1 checked below as automatic.
  EXPECT_EQ(record->content, tunnel.id + ".cfargotunnel.com");
  EXPECT_TRUE(record->proxied);
  EXPECT_EQ(record->ttl, 1);
  EXPECT_EQ(m["dns_record_id"], record->id);

  // The new tunnel first gets the catch-all alone, then the mapping's rule in front.
  auto uploads = cf_.Requests("PUT", "/accounts/*/cfd_tunnel/*/configurations");
  // The fixture clears the request log at the end of its setup, so these two uploads both come
  // from the single mapping created above.
  ASSERT_EQ(uploads.size(), 2u);
  EXPECT_EQ(uploads[0].Json(),
            nlohmann::json::parse(R"({"config":{"ingress":[{"service":"http_status:404"}]}})"));
  // Ingress() turns a missing hostname into an empty string, which is why the rule without a
  // hostname compares equal to kCatchAll.
  EXPECT_EQ(Ingress(tunnel.id), (Rules{{"app.example.com", "http://127.0.0.1:3000"}, kCatchAll}));

  // A second mapping reuses the tunnel and goes in front (newest first).
  ASSERT_EQ(CreateMapping("b.example.com", "https://127.0.0.1:8443").status, 200);
  EXPECT_EQ(cf_.Tunnels().size(), 1u);
  EXPECT_EQ(Ingress(tunnel.id), (Rules{{"b.example.com", "https://127.0.0.1:8443"},
                                       {"app.example.com", "http://127.0.0.1:3000"},
                                       kCatchAll}));
}

// A tunnel's list is built from its own enabled mappings plus the enabled ones that name no
// tunnel. Here c is the oldest row and has no tunnel, so it comes last before the catch-all in
// both lists: a, c for the default tunnel and d, c for the other.
TEST_F(PublishingTest, IngressHoldsEnabledMappingsOfTheTunnelAndTunnellessOnes) {
  const std::string other = cf_.AddTunnel(kAccount, "other");
  // Mapping 1 has no tunnel, as an import may leave it.
  store::Mapping tunnelless;
  // Written straight to the store, so no tunnel is resolved and nothing is uploaded for this row.
  // Its rule reaches the account only when publishing another mapping uploads a tunnel's list.
  tunnelless.hostname = "c.example.com";
  tunnelless.service = "http://127.0.0.1:8080";
  tunnelless.enabled = true;
  tunnelless.proxied = true;
  tunnelless.domain_id = domain_id_;
  ASSERT_TRUE(OpenStore()->CreateMapping(tunnelless).has_value());

  ASSERT_EQ(CreateMapping("b.example.com", "127.0.0.1:3001", {{"enabled", false}}).status, 200);
  ASSERT_EQ(CreateMapping("a.example.com", "127.0.0.1:3000").status, 200);
  // Read before the mapping with an explicit tunnel is created, so that the last check can tell
  // whether that mapping changed the default.
  const std::string main = DefaultTunnelID();
  ASSERT_EQ(CreateMapping("d.example.com", "127.0.0.1:4000", {{"tunnel_id", other}}).status, 200);

  // The whole list is compared, so the absence of b.example.com shows that a disabled mapping gets
  // no rule even though it belongs to this tunnel.
  EXPECT_EQ(Ingress(main), (Rules{{"a.example.com", "http://127.0.0.1:3000"},
                                  {"c.example.com", "http://127.0.0.1:8080"},
                                  kCatchAll}));
  EXPECT_EQ(Ingress(other), (Rules{{"d.example.com", "http://127.0.0.1:4000"},
                                   {"c.example.com", "http://127.0.0.1:8080"},
                                   kCatchAll}));
  // The disabled mapping has no CNAME record but its tunnel was still resolved.
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "b.example.com", "CNAME").has_value());
  // The explicit tunnel is stored under its own name and did not become the default.
  auto stored = OpenStore()->GetTunnel(other);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "other");
  EXPECT_EQ(DefaultTunnelID(), main);
}

// Sends only the `enabled` field each way. The hostname and service must survive from the stored
// row, since the same rule has to come back after the second update.
TEST_F(PublishingTest, DisableDeletesCnameAndRuleEnableWritesThemAgain) {
  auto created = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200);
  const auto id = created.Json()["id"].get<int64_t>();
  const std::string tunnel = created.Json()["tunnel_id"];
  const std::string path = "/api/mappings/" + std::to_string(id);

  auto disabled = api_.Put(path, R"({"enabled": false})");
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  // The record id is emptied along with the deletion, so the row does not go on pointing at a
  // record that no longer exists.
  EXPECT_EQ(disabled.Json()["dns_record_id"], "");
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "app.example.com", "CNAME").has_value());
  // Disabling the last mapping leaves the tunnel in place with the catch-all as its only rule.
  EXPECT_EQ(Ingress(tunnel), (Rules{kCatchAll}));

  auto enabled = api_.Put(path, R"({"enabled": true})");
  ASSERT_EQ(enabled.status, 200) << enabled.body;
  auto record = cf_.FindRecord(zone_id_, "app.example.com", "CNAME");
  ASSERT_TRUE(record.has_value());
  // Enabling writes a new CNAME record, and the answer has to carry the id of the record that now
  // exists.
  EXPECT_EQ(enabled.Json()["dns_record_id"], record->id);
  EXPECT_EQ(Ingress(tunnel), (Rules{{"app.example.com", "http://127.0.0.1:3000"}, kCatchAll}));
}

TEST_F(PublishingTest, RenameKeepsIdAndMovesTheRule) {
  auto created = CreateMapping("old.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200);
  const auto id = created.Json()["id"].get<int64_t>();
  const std::string tunnel = created.Json()["tunnel_id"];

  auto renamed = api_.Put("/api/mappings/" + std::to_string(id),
                          R"({"hostname": " New.Example.com", "service": "127.0.0.1:9000"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["id"], id);
  EXPECT_EQ(renamed.Json()["hostname"], "new.example.com");
  auto list = api_.Get("/api/mappings").Json();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["hostname"], "new.example.com");
  // Comparing the complete list also proves that the rule for old.example.com is gone and not just
  // joined by a new one.
  EXPECT_EQ(Ingress(tunnel), (Rules{{"new.example.com", "http://127.0.0.1:9000"}, kCatchAll}));
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "new.example.com", "CNAME").has_value());
}

// Creation and update refuse a taken hostname with different messages. "A.example.com" collides
// with the stored "a.example.com" because the comparison follows the lowercasing.
TEST_F(PublishingTest, ConflictsAnswer409WithoutCallingCloudflare) {
  ASSERT_EQ(CreateMapping("a.example.com", "127.0.0.1:1").status, 200);
  auto b = CreateMapping("b.example.com", "127.0.0.1:2");
  ASSERT_EQ(b.status, 200);
  // Publishing a and b called the account; clearing the log makes the final count cover the two
  // refused requests alone.
  cf_.ClearRequests();

  auto again = CreateMapping("A.example.com", "127.0.0.1:3");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.ErrorText(), "主机名 a.example.com 已存在，请勿重复添加");
  auto taken = api_.Put("/api/mappings/" + std::to_string(b.Json()["id"].get<int64_t>()),
                        R"({"hostname": "a.example.com"})");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.ErrorText(), "主机名 a.example.com 已被其他映射占用");
  EXPECT_EQ(cf_.Requests().size(), 0u);
}

// The ingress upload comes after the CNAME record and the row have been written, and its refusal
// does not undo them. The caller gets an error although the mapping exists.
TEST_F(PublishingTest, RefusedIngressUploadLeavesMappingAndCnameInPlace) {
  // Makes the default tunnel while uploads still work. Otherwise the fault would hit the new
  // tunnel's initial catch-all upload, before the mapping's own steps.
  ASSERT_EQ(CreateMapping("first.example.com", "127.0.0.1:1").status, 200);
  cf_.InjectFault("PUT", "/accounts/*/cfd_tunnel/*/configurations",
                  fake::Fault::Refuse(400, 1056, "Bad ingress configuration"));
  auto res = CreateMapping("app.example.com", "127.0.0.1:3000");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), "同步隧道配置失败: 云端错误: Bad ingress configuration");
  EXPECT_TRUE(OpenStore()->GetMappingByHostname("app.example.com").has_value());
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "app.example.com", "CNAME").has_value());
}

// The CNAME record is written before the row, so when DNS refuses it the request ends with no
// mapping stored.
TEST_F(PublishingTest, RefusedCnameStoresNothing) {
  cf_.InjectFault("POST", "/zones/*/dns_records",
                  fake::Fault::Refuse(
                      400, 81053, "An A, AAAA, or CNAME record with that host already exists."));
  auto res = CreateMapping("app.example.com", "127.0.0.1:3000");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(),
            "写入 DNS 失败: 云端错误: An A, AAAA, or CNAME record with that host already exists.");
  EXPECT_FALSE(OpenStore()->GetMappingByHostname("app.example.com").has_value());
}

// Each body breaks one rule and must get the message for that rule. The `error` field holds the
// beginning of the expected text.
TEST_F(PublishingTest, CreateValidationMessages) {
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  };
  // "xexample.com" ends in the letters of the zone name but is not below it, so the ownership
  // check has to respect the dot: "a.example.com" belongs, "xexample.com" does not. The id 999
  // matches no domain, as the fixture binds just one. The last body is refused for its unknown
  // field before the missing domain is looked at.
  const std::vector<Case> cases = {
      {{{"hostname", " "}, {"service", "x"}, {"domain_id", domain_id_}},
       400,
       "主机名和服务地址不能为空"},
      {{{"hostname", "a.example.com"}, {"service", "x"}},
       400,
       "请选择已绑定域名；如需新域名请先到「域名管理」添加"},
      {{{"hostname", "a.example.com"}, {"service", "x"}, {"domain_id", 999}},
       400,
       "所选域名不存在，请先在「域名管理」绑定"},
      {{{"hostname", "a.example.org"}, {"service", "x"}, {"domain_id", domain_id_}},
       400,
       "主机名 a.example.org 不属于已选域名 example.com"},
      {{{"hostname", "xexample.com"}, {"service", "x"}, {"domain_id", domain_id_}},
       400,
       "主机名 xexample.com 不属于已选域名 example.com"},
      {{{"hostname", "a.example.com"},
        {"service", "x"},
        {"domain_id", domain_id_},
        {"tunnel_id", "4e5a5f8c-0000-4000-8000-000000000000"}},
       400,
       "解析隧道失败: 隧道不存在或无法访问: "},
      {{{"hostname", "a.example.com"}, {"service", "x"}, {"extra", 1}}, 400, "无效请求"},
  };
  for (const auto& c : cases) {
    auto res = api_.Post("/api/mappings", c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.body;
    // Only the prefix is compared, because the tunnel error ends with a reason that the table
    // leaves open. For the other cases text after the prefix is ignored too.
    EXPECT_EQ(res.ErrorText().substr(0, c.error.size()), c.error) << c.body;
  }
  // The apex of the zone is a valid hostname.
  EXPECT_EQ(CreateMapping("example.com", "127.0.0.1:80").status, 200);
  EXPECT_EQ(cf_.Tunnels().size(), 1u);  // the refused explicit id created nothing
}

TEST_F(PublishingTest, SubPathsAndMethods) {
  auto created = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200);
  const std::string id = std::to_string(created.Json()["id"].get<int64_t>());
  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // An id that is not a number gives 400, a number without a row 404. A known path with the wrong
  // method gives 405, while an unknown sub-path or a trailing slash gives 404. Unlike creation, an
  // update does not accept `tunnel_id`, so a mapping cannot be moved to another tunnel this way.
  const std::vector<Case> cases = {
      {"GET", "/api/mappings/abc", "", 400, "无效 ID"},
      {"GET", "/api/mappings/999", "", 404, "映射不存在"},
      {"GET", "/api/mappings/" + id + "/other", "", 404, "not found"},
      {"GET", "/api/mappings/" + id + "/purge", "", 405, "method not allowed"},
      {"GET", "/api/mappings/" + id + "/", "", 404, "not found"},
      {"PATCH", "/api/mappings/" + id, "", 405, "method not allowed"},
      {"PUT", "/api/mappings/" + id, R"({"tunnel_id": "x"})", 400, "无效请求"},
      {"DELETE", "/api/mappings", "", 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.ErrorText(), c.error) << c.method << " " << c.path;
  }
  auto one = api_.Get("/api/mappings/" + id);
  EXPECT_EQ(one.status, 200);
  EXPECT_EQ(one.Json()["hostname"], "app.example.com");
  // The 405 answer names the accepted methods in exactly this order, since the header is compared
  // as one string.
  EXPECT_EQ(api_.Do("PATCH", "/api/mappings/" + id).Header("Allow"), "GET, PUT, POST, DELETE");
}

// Deletion cleans up the account as well as the row: the CNAME record and the rule go, while the
// tunnel stays with its catch-all.
TEST_F(PublishingTest, DeleteRemovesCnameRecordAndRule) {
  auto created = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200);
  const std::string tunnel = created.Json()["tunnel_id"];
  auto res =
      api_.Do("DELETE", "/api/mappings/" + std::to_string(created.Json()["id"].get<int64_t>()));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Json(), nlohmann::json::parse(R"({"ok": true})"));
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "app.example.com", "CNAME").has_value());
  EXPECT_EQ(Ingress(tunnel), (Rules{kCatchAll}));
  // The raw body is compared so that an empty list is shown to be an empty array, not null.
  EXPECT_EQ(api_.Get("/api/mappings").body, "[]\n");
}

// A purge first asks by hostname; if that is refused, it asks again with the site's https root
// URL.
TEST_F(PublishingTest, PurgeFallsBackToTheSiteUrl) {
  auto created = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200);
  const std::string purge =
      "/api/mappings/" + std::to_string(created.Json()["id"].get<int64_t>()) + "/purge";

  // Times(1) limits the fault to the hostname attempt, so the second request, by URL, gets
  // through.
  cf_.InjectFault("POST", "/zones/*/purge_cache",
                  fake::Fault::Refuse(400, 1134, "Purge by hostname is not available").Times(1));
  auto res = api_.Post(purge, "");
  EXPECT_EQ(res.status, 200) << res.body;
  auto purges = cf_.Purges(zone_id_);
  ASSERT_EQ(purges.size(), 1u);  // only the accepted request is kept
  EXPECT_EQ(purges[0], nlohmann::json::parse(R"({"files": ["https://app.example.com/"]})"));

  // Without a limit on the fault both attempts are refused. Only then does the caller see an
  // error, carrying the account's message.
  cf_.InjectFault("POST", "/zones/*/purge_cache", fake::Fault::Refuse(400, 1134, "first"));
  res = api_.Post(purge, "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), "云端错误: first");
}

// No tunnel exists when the threads start, so all of them may find the default missing at once.
// Making the tunnel and rebuilding its list must be serialized: otherwise several tunnels could
// appear, or a late upload of an older list could drop rules.
TEST_F(PublishingTest, ConcurrentFirstPublicationsShareOneTunnelAndEveryRule) {
  constexpr int kCount = 20;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and no lock is needed. The
  // loop variable is captured by value because it changes while they run.
  std::vector<int> statuses(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] = CreateMapping("h" + std::to_string(i) + ".example.com",
                                  "127.0.0.1:" + std::to_string(3000 + i))
                        .status;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(statuses[i], 200) << i;
  auto tunnels = cf_.Tunnels();
  ASSERT_EQ(tunnels.size(), 1u);
  auto rules = Ingress(tunnels[0].id);
  // Twenty mappings and the catch-all make 21 rules, and one lost update would leave fewer. The
  // order of arrival is unknown, so only the last position is checked.
  ASSERT_EQ(rules.size(), size_t(kCount + 1));
  EXPECT_EQ(rules.back(), kCatchAll);
}

TEST_F(PublishingTest, DefaultTunnelIsAdoptedOrReplaced) {
  // Recorded in the settings, alive in the account, not stored: adopted as "quorvane".
  const std::string alive = cf_.AddTunnel(kAccount, "made-elsewhere");
  // Sets the id directly in the settings without storing a tunnel row, which leaves the panel to
  // look up the tunnel in the account when the next mapping is published.
  ASSERT_TRUE(OpenStore()
                  ->UpdateSettings([&](store::Settings& s) {
                    s.default_tunnel_id = alive;
                    return Status{};
                  })
                  .has_value());
  auto res = CreateMapping("a.example.com", "127.0.0.1:1");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Json()["tunnel_id"], alive);
  EXPECT_EQ(cf_.Tunnels().size(), 1u);
  // Adoption stores the tunnel under a fixed local name and leaves its name in the account alone,
  // so the two differ from here on.
  EXPECT_EQ(OpenStore()->GetTunnel(alive)->name, "quorvane");
  EXPECT_EQ(cf_.GetTunnel(alive)->name, "made-elsewhere");

  // Recorded but deleted in the account and not stored: a new default is made.
  ASSERT_TRUE(OpenStore()->DeleteTunnel(alive).has_value());
  ASSERT_EQ(
      api_.Do("DELETE", "/api/mappings/" + std::to_string(res.Json()["id"].get<int64_t>())).status,
      200);
  // The fake still holds the tunnel; only its token request answers 404. That answer is enough for
  // the panel to treat the recorded default as gone.
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/" + alive + "/token",
                  fake::Fault::Refuse(404, 1003, "Tunnel not found"));
  res = CreateMapping("b.example.com", "127.0.0.1:2");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.Json()["tunnel_id"], alive);
  // The settings must follow to the new tunnel, or the next publication would start from the dead
  // id again.
  EXPECT_EQ(DefaultTunnelID(), res.Json()["tunnel_id"]);
}

}  // namespace
}  // namespace qv::testing
