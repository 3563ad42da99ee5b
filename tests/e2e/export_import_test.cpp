// Export and import through the executable: the document a panel exports rebuilds the same
// mappings and the same Cloudflare state in an empty panel; logins come along and go up
// before their hostnames; a connector's config.yml is imported with its dry run; refusals;
// secrets only with the password; thousands of mappings in one go; the command line.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <map>
#include <set>
#include <tuple>

#include "core/messages.h"
#include "e2e/publishing_fixture.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using Json = nlohmann::json;

// Sends the document as a JSON string, the way an uploaded file's text travels. Tests that put a
// JSON object under "document" instead exercise the other form the endpoint accepts.
std::string ImportBody(const std::string& document, bool confirm) {
  return Json{{"document", document}, {"confirm", confirm}}.dump();
}

// What the fake holds for the zone and the tunnel, order aside: CNAMEs as name -> target
// and proxied, ingress rules as they were uploaded.
struct CloudState {
  // Sets make the comparison independent of the order in which records were created, which may
  // differ between the panel that made them by hand and the one that imported them.
  std::set<std::tuple<std::string, std::string, bool>> cnames;
  // Object keys are kept sorted by the JSON library, so equal rules give equal text whatever order
  // their fields were sent in.
  std::set<std::string> ingress;  // each rule's JSON text
  bool operator==(const CloudState&) const = default;
};

// Each rule stands for one outcome: grafana carries its own options, ssh has none and only
// inherits the top-level timeout, files has a path and is refused, app.other.org belongs to no
// bound domain, and the last rule is the catch-all, which makes no mapping. YamlFor fills in
// {TUNNEL}.
constexpr char kConfigYml[] = R"(# the connector's own file
tunnel: {TUNNEL}
credentials-file: /etc/cloudflared/creds.json
originRequest:
  connectTimeout: 10s
ingress:
  - hostname: grafana.example.com
    service: http://127.0.0.1:3000
    originRequest:
      noTLSVerify: true
      httpHostHeader: "grafana.internal"
  - hostname: "ssh.example.com"
    service: ssh://127.0.0.1:22
  - hostname: files.example.com
    path: /static/.*
    service: http://127.0.0.1:8081
  - hostname: app.other.org
    service: http://127.0.0.1:9000
  - service: http_status:404
)";

// Adds readers that reduce the fake's state and a panel's mapping list to plain values, so that
// two panels, or the same one before and after an import, can be compared with ==.
class ExportImportTest : public PublishingTest {
 protected:
  CloudState Cloud(const std::string& tunnel_id) {
    CloudState state;
    for (const auto& r : cf_.Records(zone_id_)) {
      // Other record types are skipped, since only CNAMEs are published for mappings.
      if (r.type == "CNAME") state.cnames.emplace(r.name, r.content, r.proxied);
    }
    for (const auto& rule : cf_.TunnelIngress(tunnel_id)) state.ingress.insert(rule.dump());
    return state;
  }

  // The mapping list as hostname -> (service, enabled).
  std::map<std::string, std::pair<std::string, bool>> Listed(const HttpClient& client) {
    std::map<std::string, std::pair<std::string, bool>> listed;
    for (const auto& m : client.Get("/api/mappings").Json()) {
      listed[m["hostname"].get<std::string>()] = {m["service"].get<std::string>(),
                                                m["enabled"].get<bool>()};
    }
    return listed;
  }

  // Changing calls the fake has seen since its requests were last cleared.
  int Writes() {
    return cf_.RequestCount("POST", "/zones/*/dns_records") +
           cf_.RequestCount("PUT", "/zones/*/dns_records/*") +
           cf_.RequestCount("PUT", "/accounts/*/cfd_tunnel/*/configurations");
  }

  std::string YamlFor(const std::string& tunnel_id) {
    std::string text = kConfigYml;
    // 8 is the length of "{TUNNEL}". The placeholder must stay in the text, because replace throws
    // when find returns npos.
    text.replace(text.find("{TUNNEL}"), 8, tunnel_id);
    return text;
  }
};

TEST_F(ExportImportTest, ExportImportedIntoAnEmptyPanelRebuildsMappingsAndCloudflare) {
  // Mappings made by hand and from a config.yml (options included), one switched off.
  ASSERT_EQ(CreateMapping("web.example.com", "127.0.0.1:8080").status, 200);
  auto off = CreateMapping("old.example.com", "127.0.0.1:8090");
  ASSERT_EQ(off.status, 200) << off.body;
  const std::string tunnel = DefaultTunnelID();
  // Two of the file's four hostnames are refused, so it adds grafana and ssh to the two mappings
  // made by hand: four in all.
  auto yml = api_.Post("/api/import", ImportBody(YamlFor(tunnel), true));
  ASSERT_EQ(yml.status, 200) << yml.body;
  auto switched = api_.Put("/api/mappings/" + std::to_string(off.Json()["id"].get<int64_t>()),
                           R"({"enabled": false})");
  ASSERT_EQ(switched.status, 200) << switched.body;

  auto exported = api_.Get("/api/export");
  ASSERT_EQ(exported.status, 200) << exported.body;
  const Json doc = exported.Json();
  EXPECT_EQ(doc["format"], "quorvane-export");
  EXPECT_EQ(doc["version"], 1);
  ASSERT_EQ(doc["mappings"].size(), 4u);
  // Names in order, so two exports of one configuration compare equal.
  EXPECT_EQ(doc["mappings"][0]["hostname"], "grafana.example.com");
  // The connectTimeout comes from the top level of the config.yml and the other two options from
  // the rule itself; the mapping stores the merged result.
  EXPECT_EQ(doc["mappings"][0]["origin_request"],
            Json::parse(R"({"connectTimeout":"10s","noTLSVerify":true,
                            "httpHostHeader":"grafana.internal"})"));
  Json again = api_.Get("/api/export").Json();
  // The export time is the one field expected to differ between the two exports, so it is copied
  // over before the texts are compared.
  again["exported_at"] = doc["exported_at"];
  EXPECT_EQ(again.dump(), doc.dump());

  const auto listed = Listed(api_);
  const CloudState before = Cloud(tunnel);
  // web, grafana and ssh; old.example.com is disabled.
  ASSERT_EQ(before.cnames.size(), 3u);  // the switched-off one has none

  // Take everything away at Cloudflare through the panel, then start an empty one.
  for (const auto& m : api_.Get("/api/mappings").Json()) {
    auto gone = api_.Do("DELETE", "/api/mappings/" + std::to_string(m["id"].get<int64_t>()));
    ASSERT_EQ(gone.status, 200) << gone.body;
  }
  // Without this the later comparison would prove nothing, since records left over from the first
  // panel would look like imported ones.
  ASSERT_TRUE(Cloud(tunnel).cnames.empty());
  PanelOptions options;
  options.env["QUORV_CF_API_BASE"] = cf_.base_url();
  // A second panel with its own data but the same fake account, so what it publishes lands in the
  // same zone and tunnel.
  PanelProcess fresh(options);
  HttpClient other = fresh.client().WithBearer(LoginToken(fresh.client()));
  ASSERT_EQ(other.Put("/api/credential", R"({"api_token": "cf-token-abcdef123456"})").status, 200);
  // The import does not bind domains itself: a hostname without a bound domain is refused, so
  // example.com has to be there first.
  ASSERT_EQ(other.Post("/api/domains", R"({"name": "example.com"})").status, 200);

  // With no "confirm" in the body the import is a dry run: it returns the plan and counts, while
  // the mapping list and the cloud stay empty.
  auto dry = other.Post("/api/import", Json{{"document", doc}}.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Json()["counts"], Json::parse(R"({"create":4,"change":0,"same":0,"refuse":0})"));
  EXPECT_EQ(dry.Json()["applied"], false);
  EXPECT_TRUE(Listed(other).empty());
  EXPECT_TRUE(Cloud(tunnel).cnames.empty());

  // Cleared so that the count below covers this import alone.
  cf_.ClearRequests();
  auto applied = other.Post("/api/import", Json{{"document", doc}, {"confirm", true}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.Json()["applied"], true);
  EXPECT_EQ(Listed(other), listed);
  EXPECT_EQ(Cloud(tunnel), before);
  // All four mappings share a single upload of the tunnel configuration, not one each.
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/cfd_tunnel/*/configurations"), 1);

  // The same document again changes nothing.
  auto repeated = other.Post("/api/import", Json{{"document", doc}, {"confirm", true}}.dump());
  ASSERT_EQ(repeated.status, 200) << repeated.body;
  EXPECT_EQ(repeated.Json()["counts"]["same"], 4);
}

TEST_F(ExportImportTest, LoginsComeAlongAndGoUpBeforeTheirHostnames) {
  // The address is written in mixed case on purpose: it is stored in lower case, which the "same"
  // check and the export further down depend on.
  const Json login = {{"emails", {"Alice@Example.com"}}, {"domains", {"team.example"}},
                      {"session_duration", "12h"}};
  // Row by row: held loses its login to the injected fault, locked gets one, open asks for none,
  // and bad names an invalid address and is refused while planning. That gives the counts of three
  // to create and one to refuse.
  const Json doc = {
      {"format", "quorvane-export"},
      {"version", 1},
      {"mappings",
       {{{"hostname", "held.example.com"}, {"service", "http://127.0.0.1:8001"},
         {"protection", login}},
        {{"hostname", "locked.example.com"}, {"service", "http://127.0.0.1:8002"},
         {"protection", login}},
        {{"hostname", "open.example.com"}, {"service", "http://127.0.0.1:8003"}},
        {{"hostname", "bad.example.com"}, {"service", "http://127.0.0.1:8004"},
         {"protection", {{"emails", {"not an address"}}}}}}}};
  auto dry = api_.Post("/api/import", Json{{"document", doc}}.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Json()["counts"], Json::parse(R"({"create":3,"change":0,"same":0,"refuse":1})"));
  EXPECT_EQ(dry.Json()["rows"][1]["protected"], true);
  // The field is left out for an open mapping, not sent as false.
  EXPECT_FALSE(dry.Json()["rows"][2].contains("protected"));
  EXPECT_TRUE(cf_.AccessApps().empty());

  // The first login cannot be made: its mapping is kept but switched off, never served open.
  cf_.InjectFault("POST", "/accounts/*/access/apps",
                  fake::Fault::Refuse(403, 10000, "Authentication error").Times(1));
  cf_.ClearRequests();
  auto applied = api_.Post("/api/import", Json{{"document", doc}, {"confirm", true}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  const Json rows = applied.Json()["rows"];
  EXPECT_EQ(rows[0]["publish_error"],
            fmt::format(msg::kImportProtectionHeld, "held.example.com",
                        msg::kAccessAppsPermissionMissing));
  EXPECT_FALSE(rows[1].contains("publish_error")) << rows[1];
  // Being disabled, it also gets no CNAME, which the set of record names below confirms.
  EXPECT_EQ(Listed(api_)["held.example.com"].second, false);
  std::set<std::string> cnames;
  for (const auto& r : cf_.Records(zone_id_)) cnames.insert(r.name);
  EXPECT_EQ(cnames, (std::set<std::string>{"locked.example.com", "open.example.com"}));

  ASSERT_EQ(cf_.AccessApps().size(), 1u);
  EXPECT_EQ(cf_.AccessApps()[0]["domain"], "locked.example.com");
  // Every login was asked for before the first record was written.
  bool record_written = false;
  for (const auto& r : cf_.Requests()) {
    // Looking records up early is fine, only writing one is not. After the first write, any
    // further request for a login fails the test, which relies on the fake listing its requests in
    // the order they came.
    if (r.path.find("/dns_records") != std::string::npos && r.method != "GET") {
      record_written = true;
    }
    if (r.path.find("/access/apps") != std::string::npos) EXPECT_FALSE(record_written);
  }

  // The stored login in its kept form: the same document again changes nothing for it, a
  // row without a login leaves it in place, and another login is a change.
  auto repeated = api_.Post("/api/import", Json{{"document", doc}}.dump());
  EXPECT_EQ(repeated.Json()["rows"][1]["action"], "same") << repeated.body;
  Json without = doc;
  // A missing "protection" means the row says nothing about logins, not that the login should go.
  // Otherwise importing a config.yml, which has no such field, could open a protected hostname.
  without["mappings"][1].erase("protection");
  const Json kept = api_.Post("/api/import", Json{{"document", without}}.dump()).Json();
  EXPECT_EQ(kept["rows"][1]["action"], "same");
  Json other = doc;
  other["mappings"][1]["protection"]["session_duration"] = "1h";
  auto changed = api_.Post("/api/import", Json{{"document", other}, {"confirm", true}}.dump());
  EXPECT_EQ(changed.Json()["rows"][1]["changes"], Json::array({"protection"})) << changed.body;
  // The login already at Cloudflare was updated.
  EXPECT_EQ(cf_.AccessApps()[0]["session_duration"], "1h");

  // The export carries the login, so a round trip keeps it.
  bool exported = false;
  const Json mine = api_.Get("/api/export").Json();
  for (const auto& m : mine["mappings"]) {
    if (m["hostname"] != "locked.example.com") continue;
    // The flag keeps the check from passing silently when the export lacks the hostname and the
    // loop never reaches its expectation.
    exported = true;
    EXPECT_EQ(m["protection"]["emails"], Json::array({"alice@example.com"}));
  }
  EXPECT_TRUE(exported);
}

TEST_F(ExportImportTest, ConfigYmlDryRunSaysWhatWouldHappenAndConfirmApplies) {
  // Gives the ssh rule an existing mapping with another service, so the plan has to show a change
  // and not a second create.
  ASSERT_EQ(CreateMapping("ssh.example.com", "tcp://127.0.0.1:2222").status, 200);
  const std::string tunnel = DefaultTunnelID();
  cf_.ClearRequests();
  auto dry = api_.Post("/api/import", ImportBody(YamlFor(tunnel), false));
  ASSERT_EQ(dry.status, 200) << dry.body;
  const Json plan = dry.Json();
  EXPECT_EQ(plan["format"], "cloudflared-config");
  ASSERT_EQ(plan["rows"].size(), 4u);  // the catch-all rule is the connector's own
  struct Expected {
    const char* hostname;
    const char* action;
    // A part of the refusal text. For rows that are not refused it is empty, and an empty string
    // is found in any text, so the same check passes for them.
    const char* reason_part;
  };
  const Expected rows[] = {
      {"grafana.example.com", "create", ""},
      {"ssh.example.com", "change", ""},
      {"files.example.com", "refuse", "path"},
      {"app.other.org", "refuse", "未找到主机名 app.other.org 对应的已绑定域名"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].hostname);
    EXPECT_EQ(plan["rows"][i]["hostname"], rows[i].hostname);
    EXPECT_EQ(plan["rows"][i]["action"], rows[i].action);
    EXPECT_NE(plan["rows"][i].value("reason", "").find(rows[i].reason_part), std::string::npos);
  }
  // The service goes from tcp on port 2222 to ssh on port 22, and the options change too because
  // the file's top-level connectTimeout now applies to this mapping.
  EXPECT_EQ(plan["rows"][1]["changes"], Json::parse(R"(["service","origin_request"])"));
  // A dry run writes nothing at Cloudflare and stores nothing.
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(Listed(api_).size(), 1u);

  auto applied = api_.Post("/api/import", ImportBody(YamlFor(tunnel), true));
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_EQ(applied.Json()["counts"],
            Json::parse(R"({"create":1,"change":1,"same":0,"refuse":2})"));
  auto ingress = cf_.TunnelIngress(tunnel);
  // grafana, ssh and the catch-all; the two refused rows leave no rule behind.
  ASSERT_EQ(ingress.size(), 3u);
  std::map<std::string, Json> by_host;
  // The catch-all has no hostname and lands under the empty key, so value() with a default is
  // needed here.
  for (const auto& rule : ingress) by_host[rule.value("hostname", "")] = rule;
  EXPECT_EQ(by_host["grafana.example.com"]["originRequest"],
            Json::parse(R"({"connectTimeout":"10s","noTLSVerify":true,
                            "httpHostHeader":"grafana.internal"})"));
  EXPECT_EQ(by_host["ssh.example.com"]["service"], "ssh://127.0.0.1:22");
  // Only the inherited timeout: the options of the grafana rule must not leak into its neighbour.
  EXPECT_EQ(by_host["ssh.example.com"]["originRequest"], Json::parse(R"({"connectTimeout":"10s"})"));
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "grafana.example.com", "CNAME").has_value());
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/cfd_tunnel/*/configurations"), 1);
}

TEST_F(ExportImportTest, UnreadableOrForeignDocumentsAreRefusedWholeAndNothingChanges) {
  // The version is taken as Json and not as a number, so that a case can pass it as text.
  auto doc = [](Json version, Json mappings) {
    return Json{{"format", "quorvane-export"}, {"version", version}, {"mappings", mappings}};
  };
  const Json one = Json::array({{{"hostname", "a.example.com"}, {"service", "127.0.0.1:1"}}});
  struct Case {
    const char* name;
    std::string body;
    int status;
    const char* error_part;
  };
  // Each document fails as a whole before any row is planned, so the answer is a 400 and not a
  // list of refused rows. Positions in the messages count from 1, both for mappings and for YAML
  // lines: the tab sits in the second line and is reported there.
  const Case cases[] = {
      {"older version", Json{{"document", doc(0, one)}}.dump(), 400, "版本 0 过旧"},
      {"newer version", Json{{"document", doc(2, one)}}.dump(), 400, "版本 2 比本面板支持的版本 1 更新"},
      {"version as text", Json{{"document", doc("1", one)}}.dump(), 400, "格式错误"},
      {"mappings not a list", Json{{"document", doc(1, "x")}}.dump(), 400, "格式错误"},
      {"mapping without service",
       Json{{"document", doc(1, Json::array({{{"hostname", "a.example.com"}}}))}}.dump(), 400,
       "第 1 个映射无法读取"},
      {"mapping with an unknown field",
       Json{{"document",
             doc(1, Json::array({{{"hostname", "a.example.com"}, {"service", "x"}, {"y", 1}}}))}}
           .dump(),
       400, "第 1 个映射无法读取"},
      {"another format", Json{{"document", Json{{"format", "other"}, {"version", 1}}}}.dump(),
       400, "无法识别的导入文件"},
      {"JSON text cut short", ImportBody(R"({"format": "quorvane-export", "vers)", true), 400,
       "格式错误"},
      {"YAML with a tab", ImportBody("ingress:\n\t- service: x\n", true), 400, "第 2 行"},
      {"YAML with an anchor", ImportBody("ingress: &rules\n", true), 400, "第 1 行"},
      {"YAML without ingress", ImportBody("tunnel: abc\n", true), 400, "没有 ingress"},
      {"no document", R"({"confirm": true})", 400, "请提供要导入的文件内容"},
      {"confirm not a bool", R"({"document": "", "confirm": "yes"})", 400, "无效请求"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = api_.Post("/api/import", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    EXPECT_NE(res.Json().value("error", "").find(c.error_part), std::string::npos) << res.body;
  }
  // Several cases were sent with confirm set, so an accepted document would have shown up here or
  // in the write count.
  EXPECT_TRUE(Listed(api_).empty());
  EXPECT_EQ(Writes(), 0);
}

TEST_F(ExportImportTest, SecretsLeaveOnlyWithThePassword) {
  ASSERT_EQ(CreateMapping("web.example.com", "127.0.0.1:8080").status, 200);
  auto plain = api_.Get("/api/export");
  ASSERT_EQ(plain.status, 200);
  // The whole body is searched, not one field, so the token would be noticed wherever it turned
  // up.
  EXPECT_EQ(plain.body.find(kToken), std::string::npos);
  EXPECT_FALSE(plain.Json().contains("secrets"));

  auto wrong = api_.Post("/api/export", R"({"password": "nope", "secrets": true})");
  EXPECT_EQ(wrong.status, 400);
  EXPECT_EQ(wrong.body.find(kToken), std::string::npos);
  // The right password alone is not enough; secrets have to be asked for as well.
  auto without = api_.Post("/api/export", Json{{"password", kAdminPassword}}.dump());
  ASSERT_EQ(without.status, 200);
  EXPECT_EQ(without.body.find(kToken), std::string::npos);

  auto with = api_.Post("/api/export", Json{{"password", kAdminPassword}, {"secrets", true}}.dump());
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(with.Json()["secrets"]["api_token"], kToken);
  // One token, for the default tunnel that came with the mapping made at the start.
  EXPECT_EQ(with.Json()["secrets"]["tunnel_tokens"].size(), 1u);

  // An automation token reads the plain document but never the secrets.
  auto made = api_.Post("/api/tokens", R"({"name": "backup-script", "scope": "full"})");
  ASSERT_EQ(made.status, 200) << made.body;
  HttpClient script = panel_->client().WithBearer(made.Json()["token"].get<std::string>());
  EXPECT_EQ(script.Get("/api/export").status, 200);
  // Even with full scope and the correct password the answer is 403: secrets need a login session,
  // not an automation token.
  EXPECT_EQ(script.Post("/api/export", Json{{"password", kAdminPassword}, {"secrets", true}}.dump())
                .status,
            403);
}

TEST_F(ExportImportTest, AlertWebhooksTravelOnlyWithTheirAddresses) {
  // The address itself contains the bot's secret. An export therefore splits a webhook in two:
  // name, parameters and events under "alerts", the address under "secrets".
  constexpr char kUrl[] = "https://api.telegram.org/bot123456:SECRETSECRETSECRET/sendMessage";
  auto made = api_.Post("/api/alerts/webhooks",
                        Json{{"name", "ops"}, {"preset", "telegram"}, {"url", kUrl},
                             {"params", {{"chat_id", "42"}}}, {"events", {"service_down"}}}
                            .dump());
  ASSERT_EQ(made.status, 200) << made.body;
  const Json plain = api_.Get("/api/export").Json();
  ASSERT_EQ(plain["alerts"]["webhooks"].size(), 1u);
  EXPECT_EQ(plain["alerts"]["webhooks"][0]["params"]["chat_id"], "42");
  EXPECT_EQ(plain.dump().find("SECRETSECRET"), std::string::npos);
  const Json full =
      api_.Post("/api/export", Json{{"password", kAdminPassword}, {"secrets", true}}.dump()).Json();
  EXPECT_EQ(full["secrets"]["alert_webhooks"][0]["url"], kUrl);

  PanelOptions options;
  options.env["QUORV_CF_API_BASE"] = cf_.base_url();
  PanelProcess fresh(options);
  HttpClient other = fresh.client().WithBearer(LoginToken(fresh.client()));
  // Without the secrets the address is missing: refused, with the way out.
  auto dry = other.Post("/api/import", Json{{"document", plain}, {"confirm", true}}.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  EXPECT_EQ(dry.Json()["webhooks"][0]["action"], "refuse");
  EXPECT_EQ(dry.Json()["webhooks"][0]["reason"], fmt::format(msg::kImportWebhookNoUrl, "ops"));
  EXPECT_TRUE(other.Get("/api/alerts/webhooks").Json()["webhooks"].empty());

  // With them it is made as it was, once; a changed one is rewritten in place.
  for (const char* expected : {"create", "same"}) {
    auto applied = other.Post("/api/import", Json{{"document", full}, {"confirm", true}}.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    EXPECT_EQ(applied.Json()["webhooks"][0]["action"], expected);
  }
  Json changed = full;
  changed["alerts"]["webhooks"][0]["events"] = {"service_down", "service_up"};
  auto rewritten = other.Post("/api/import", Json{{"document", changed}, {"confirm", true}}.dump());
  EXPECT_EQ(rewritten.Json()["webhooks"][0]["action"], "change") << rewritten.body;
  const Json hooks = other.Get("/api/alerts/webhooks").Json()["webhooks"];
  // Still one entry, so the changed events went into the existing webhook.
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["params"]["chat_id"], "42");
  EXPECT_EQ(hooks[0]["events"], Json::array({"service_down", "service_up"}));
  const Json again = other.Post("/api/export", Json{{"password", kAdminPassword},
                                                    {"secrets", true}}.dump()).Json();
  // The address has to survive the rewrite of the events.
  EXPECT_EQ(again["secrets"]["alert_webhooks"][0]["url"], kUrl);

  // A webhook that would not pass the API's checks is refused on its row; a malformed
  // list refuses the whole file.
  Json bad = full;
  // The scheme is not one a webhook may use, and the dry run already says so.
  bad["secrets"]["alert_webhooks"][0]["url"] = "ftp://example.com/x";
  const Json refused = other.Post("/api/import", Json{{"document", bad}}.dump()).Json();
  EXPECT_EQ(refused["webhooks"][0]["action"], "refuse");
  bad["alerts"]["webhooks"] = "ops";
  EXPECT_EQ(other.Post("/api/import", Json{{"document", bad}}.dump()).status, 400);
}

TEST_F(ExportImportTest, CacheSettingsFollowTheBoundDomainOfTheSameName) {
  // The first entry has a mixed-case name and the ID of a different zone, so it can only be
  // matched by its normalised domain name. The second names a domain that is not bound here and is
  // refused.
  const Json doc = {
      {"format", "quorvane-export"},
      {"version", 1},
      {"mappings", Json::array()},
      {"cache",
       {{{"domain", "Example.com"}, {"zone_id", "0123456789abcdef0123456789abcdef"},
         {"mode", "long"}, {"edge_ttl_hours", 24}, {"dev_mode", true}},
        {{"domain", "other.org"}, {"mode", "short"}, {"edge_ttl_hours", 0}, {"dev_mode", false}}}}};
  auto dry = api_.Post("/api/import", Json{{"document", doc}}.dump());
  ASSERT_EQ(dry.status, 200) << dry.body;
  const Json planned = dry.Json()["cache"];
  EXPECT_EQ(planned[0]["action"], "create");
  EXPECT_EQ(planned[0]["domain"], "example.com");
  EXPECT_EQ(planned[1]["action"], "refuse");
  EXPECT_EQ(planned[1]["reason"], fmt::format(msg::kImportCacheDomainUnbound, "other.org"));
  // The dry run planned a create, yet the zone must be untouched.
  EXPECT_FALSE(cf_.GetZone(zone_id_)->development_mode);

  auto applied = api_.Post("/api/import", Json{{"document", doc}, {"confirm", true}}.dump());
  ASSERT_EQ(applied.status, 200) << applied.body;
  EXPECT_FALSE(applied.Json()["cache"][0].contains("publish_error")) << applied.body;
  // Set at Cloudflare for this account's zone, not the one the file names.
  EXPECT_TRUE(cf_.GetZone(zone_id_)->development_mode);
  // 86400 seconds are one day.
  EXPECT_EQ(cf_.GetZone(zone_id_)->browser_cache_ttl, 86400);
  const Json kept = api_.Get("/api/cache").Json()["settings"];
  // The refused domain leaves no settings row.
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["zone_id"], zone_id_);
  EXPECT_EQ(kept[0]["mode"], "long");

  Json again = doc;
  // Only this one field differs from what was just stored, so it must be the only change named.
  again["cache"][0]["dev_mode"] = false;
  auto changed = api_.Post("/api/import", Json{{"document", again}}.dump());
  EXPECT_EQ(changed.Json()["cache"][0]["changes"], Json::array({"dev_mode"})) << changed.body;

  // A development mode Cloudflare refuses is said on the row and nothing is kept for it.
  cf_.InjectFault("PATCH", "/zones/*/settings/development_mode",
                  fake::Fault::Refuse(403, 10000, "Authentication error").Times(1));
  auto refused = api_.Post("/api/import", Json{{"document", again}, {"confirm", true}}.dump());
  // The request as a whole succeeds; the failure belongs to its row, and a caller has to look
  // there for it.
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_NE(refused.Json()["cache"][0]["publish_error"].get<std::string>().find(
                "Authentication error"),
            std::string::npos);
  EXPECT_TRUE(cf_.GetZone(zone_id_)->development_mode);
  // The stored value stays true like the one in the zone, so the panel does not claim a state
  // Cloudflare never took on.
  EXPECT_EQ(api_.Get("/api/cache").Json()["settings"][0]["dev_mode"], true);
}

TEST_F(ExportImportTest, FiveThousandMappingsImportInOneGoWithOneIngressUpload) {
  constexpr int kCount = 5000;
  Json mappings = Json::array();
  // Ports run from 10000 to 14999, which keeps each service distinct and within the valid range.
  for (int i = 0; i < kCount; ++i) {
    mappings.push_back({{"hostname", "svc" + std::to_string(i) + ".example.com"},
                        {"service", "http://127.0.0.1:" + std::to_string(10000 + i)}});
  }
  const Json doc = {{"format", "quorvane-export"}, {"version", 1}, {"mappings", mappings}};
  // The default tunnel is made (with its first upload) by a mapping before the import.
  ASSERT_EQ(CreateMapping("first.example.com", "127.0.0.1:9").status, 200);
  // Handling this many rows may take longer than an ordinary request, so this client gets a
  // timeout of 180 seconds.
  HttpClient slow = HttpClient(panel_->port(), std::chrono::seconds(180))
                        .WithBearer(LoginToken(panel_->client()));
  auto dry = slow.Post("/api/import", Json{{"document", doc}}.dump());
  // The answer lists thousands of rows; cutting it to 400 characters keeps a failure readable.
  ASSERT_EQ(dry.status, 200) << dry.body.substr(0, 400);
  EXPECT_EQ(dry.Json()["counts"]["create"], kCount);

  // Drops the first mapping's record and upload, which would otherwise be counted with those of
  // the import.
  cf_.ClearRequests();
  const auto start = std::chrono::steady_clock::now();
  auto applied = slow.Post("/api/import", Json{{"document", doc}, {"confirm", true}}.dump());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(applied.status, 200) << applied.body.substr(0, 400);
  EXPECT_EQ(applied.Json()["counts"]["create"], kCount);
  EXPECT_FALSE(applied.Json().contains("publish_error")) << applied.Json()["publish_error"];
  // The time is printed and not checked, so a slow machine does not fail the test.
  std::cout << "[ import  ] " << kCount << " mappings in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // The extra one is first.example.com, made before the import.
  EXPECT_EQ(*OpenStore()->CountMappings(), kCount + 1);
  const std::string tunnel = DefaultTunnelID();
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/cfd_tunnel/*/configurations"), 1);
  // 5000 imported rules, the one for first.example.com and the catch-all: 5002.
  EXPECT_EQ(cf_.TunnelIngress(tunnel).size(), static_cast<size_t>(kCount + 2));
  EXPECT_EQ(cf_.RequestCount("POST", "/zones/*/dns_records"), kCount);
  EXPECT_EQ(cf_.Records(zone_id_).size(), static_cast<size_t>(kCount + 1));
}

// Runs the executable once on the panel's data directory; its exit status and output.
struct CliRun {
  // -1 stands for a run that gave no exit status within the wait.
  int status;
  std::string out, err;
};
CliRun RunCli(const std::string& data_dir, const std::string& cf_base,
              const std::vector<std::string>& args) {
  PanelOptions options;
  // Without the default flags, the command line holds just the data directory and the caller's
  // arguments.
  options.default_flags = false;
  options.args = {"-data", data_dir};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.env["QUORV_CF_API_BASE"] = cf_base;
  // An export or import does its work and exits, so there is no serving panel to wait for.
  options.wait_ready = false;
  PanelProcess run(options);
  auto status = run.WaitExit(std::chrono::seconds(60));
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and cannot be used in
  // a function that returns one.
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), ReadFileText(run.dir() + "/stdout.log"), run.Stderr()};
}

TEST_F(ExportImportTest, CommandLineExportsAndImportsWithTheDryRunFirst) {
  // Also brings the default tunnel into being, whose ID the config.yml below needs.
  ASSERT_EQ(CreateMapping("web.example.com", "127.0.0.1:8080").status, 200);
  const std::string data = panel_->data_dir();
  TempDir files;
  const std::string out = files.File("export.json");
  // Export runs beside the panel.
  auto exported = RunCli(data, cf_.base_url(), {"-export", out});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const Json doc = Json::parse(ReadFileText(out));
  EXPECT_EQ(doc["mappings"][0]["hostname"], "web.example.com");
  EXPECT_EQ(ReadFileText(out).find(kToken), std::string::npos);

  const std::string yml = files.File("config.yml");
  ASSERT_TRUE(WriteFileText(yml, YamlFor(DefaultTunnelID())));
  auto dry = RunCli(data, cf_.base_url(), {"-import", yml});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("create  grafana.example.com -> http://127.0.0.1:3000"),
            std::string::npos)
      << dry.out;
  // The counts cover the rows of the file only: grafana and ssh are created, files and
  // app.other.org refused. The existing web.example.com is not in the file and appears nowhere.
  EXPECT_NE(dry.out.find("2 to create, 0 to change, 0 left alone, 2 refused"), std::string::npos)
      << dry.out;
  // Applying while the panel runs is refused; with it stopped it goes through.
  auto refused = RunCli(data, cf_.base_url(), {"-import", yml, "-confirm"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("a panel is running"), std::string::npos) << refused.err;
  // The refusal comes before anything is published, so a failed attempt leaves Cloudflare as it
  // was.
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "grafana.example.com", "CNAME").has_value());
  // From here on the panel no longer answers, so the remaining checks look at the fake and not at
  // the API.
  panel_->Stop();
  auto applied = RunCli(data, cf_.base_url(), {"-import", yml, "-confirm"});
  ASSERT_EQ(applied.status, 0) << applied.err << applied.out;
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "grafana.example.com", "CNAME").has_value());
  // web, grafana, ssh and the catch-all: the import keeps the rule of a mapping its file does not
  // mention.
  EXPECT_EQ(cf_.TunnelIngress(DefaultTunnelID()).size(), 4u);
}

}  // namespace
}  // namespace qv::testing
