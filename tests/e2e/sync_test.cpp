// Importing an existing Cloudflare account end to end: zones, tunnels, ingress rules,
// tunnel CNAME records and the default-tunnel choice.
#include <fmt/core.h>

#include <map>
#include <regex>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// A panel with a saved credential and nothing else; the account is seeded per test.
class SyncTest : public PublishingTest {
 protected:
  // The base SetUp is not called, so no zone or tunnel exists until a test adds one. The fake
  // account and token are registered before the credential that refers to them is saved.
  void SetUp() override {
    cf_.AddAccount(kAccount, "Main");
    cf_.AddToken(kToken);
    StartPanel();
    ASSERT_EQ(api_.Put("/api/credential", json{{"api_token", kToken}}.dump()).status, 200);
  }

  // For runs that should succeed. Tests of failing syncs post directly, because they need the
  // status and the error text.
  json Sync() {
    auto res = api_.Post("/api/sync", "");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json();
  }

  // hostname -> mapping, for whole-table comparisons.
  std::map<std::string, store::Mapping> Mappings() {
    std::map<std::string, store::Mapping> out;
    auto mappings = OpenStore()->ListMappings();
    // Keyed by hostname, so size() counts distinct hosts. Looking up a missing host with [] in the
    // result adds an empty mapping, so tests check the size first.
    for (const auto& m : *mappings) out[m.hostname] = m;
    return out;
  }

  // The counters of a sync answer as one tuple.
  static std::vector<int64_t> Counts(const json& j) {
    // The order is domains, tunnels, mappings, placeholders; every expected list below relies on
    // it.
    return {j["domains_imported"], j["tunnels_saved"], j["mappings_imported"],
            j["cname_placeholders"]};
  }
};

TEST_F(SyncTest, EmptyAccountChangesNothing) {
  // The stored text is compared as it stands, so any field the sync altered would show.
  const std::string before =
      SqliteFile(panel_->db_path()).Scalar("SELECT value FROM kv WHERE key = 'settings'");
  auto j = Sync();
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["message"], "已从云端同步");
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{0, 0, 0, 0}));
  // With no tunnels there is no candidate, and the answer carries an empty string instead of
  // leaving the key out.
  EXPECT_EQ(j["default_tunnel_id"], "");
  EXPECT_EQ(j["note"], "若某条映射服务地址为占位 http://127.0.0.1:80，请按实际本地服务修改。");
  // regex_match has to cover the whole string, so fractions of a second or a numeric offset would
  // fail.
  EXPECT_TRUE(std::regex_match(j["synced_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(SqliteFile(panel_->db_path()).Scalar("SELECT value FROM kv WHERE key = 'settings'"),
            before);
  // Sync changes the store, so a plain read of the same path is refused.
  EXPECT_EQ(api_.Get("/api/sync").status, 405);
}

TEST_F(SyncTest, CredentialKeysAreReadWithoutRegardToCase) {
  cf_.AddZone("example.com", kAccount);
  SqliteFile db(panel_->db_path());
  // The pieces join into one JSON object with oddly cased keys and an extra "legacy" array, which
  // must not stop the credential from being read.
  db.Exec(std::string(R"(UPDATE kv SET value = '{"API_TOKEN":")") + kToken + R"(","Account_Id":")" +
          kAccount + R"(","legacy":[1]}' WHERE key = 'credential')");
  EXPECT_EQ(Sync()["domains_imported"], 1);
}

TEST_F(SyncTest, ImportsZonesTunnelsRulesAndTunnelCnames) {
  const std::string com = cf_.AddZone("example.com", kAccount);
  const std::string org = cf_.AddZone("example.org", kAccount, "pending");
  const std::string first = AddTunnel("first", "2024-01-01T00:00:00Z");  // no rules
  const std::string second = AddTunnel("second", "2024-02-01T00:00:00Z");
  // Three of the six rules become mappings: app, panel and outside. The rule with an empty
  // hostname and the two with an http_status service are skipped. Stray spaces and capitals check
  // that host and service are trimmed and the host is lower-cased.
  cf_.SetTunnelConfig(second, json::parse(R"({"ingress": [
      {"hostname": " App.Example.COM ", "service": "  http://127.0.0.1:3000 "},
      {"hostname": "Panel.example.com", "service": "http://127.0.0.1:8787"},
      {"hostname": "", "service": "http://127.0.0.1:1"},
      {"hostname": "outside.net", "service": "http://127.0.0.1:5000", "path": "/x"},
      {"hostname": "dead.example.com", "service": "http_status:404"},
      {"service": "http_status:404"}]})"));
  // The app record matches a rule and supplies its proxied flag and record id. The blog record has
  // no rule and becomes a placeholder, despite its capitals and the final dot in its target. The
  // www record points elsewhere and the last one is not a CNAME, so neither adds a row.
  cf_.AddRecord(com, "CNAME", "app.example.com", second + ".cfargotunnel.com", false);
  cf_.AddRecord(org, "cname", "Blog.Example.ORG", first + ".CFARGOTUNNEL.com.", true);
  cf_.AddRecord(com, "CNAME", "www.example.com", "example.net", true);
  cf_.AddRecord(com, "A", "a.example.com", "192.0.2.1", true);
  ASSERT_TRUE(OpenStore()->UpdateSettings([](store::Settings& s) {
    s.remote_panel_hostname = "PANEL.example.com";
    return Status{};
  }));

  auto j = Sync();
  // Four mappings are the three from rules plus the blog placeholder, which is also counted on its
  // own in the last place.
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{2, 2, 4, 1}));
  EXPECT_EQ(j["default_tunnel_id"], second);  // the first tunnel with rules
  EXPECT_EQ(OpenStore()->GetSettings()->default_tunnel_id, second);
  // Saving the default tunnel must leave the other settings as they were, including the capitals
  // here.
  EXPECT_EQ(OpenStore()->GetSettings()->remote_panel_hostname, "PANEL.example.com");

  auto domain = OpenStore()->GetDomainByName("example.org");
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(domain->zone_id, org);
  EXPECT_EQ(domain->status, "pending");
  EXPECT_EQ(store::ParseNameServers(domain->name_servers)->size(), 2u);
  EXPECT_EQ(OpenStore()->GetTunnel(first)->token, cf_.GetTunnel(first)->token);
  EXPECT_EQ(OpenStore()->GetTunnel(second)->name, "second");

  auto m = Mappings();
  // Stops here on a wrong count, before the lookups below could add empty entries.
  ASSERT_EQ(m.size(), 4u);
  const int64_t com_id = OpenStore()->GetDomainByName("example.com")->id;
  const auto& app = m["app.example.com"];
  EXPECT_EQ(app.service, "http://127.0.0.1:3000");
  EXPECT_EQ(app.tunnel_id, second);
  EXPECT_EQ(app.domain_id, com_id);
  EXPECT_FALSE(app.proxied);  // as the CNAME record says
  EXPECT_EQ(app.dns_record_id, cf_.FindRecord(com, "app.example.com", "CNAME")->id);
  EXPECT_EQ(app.kind, "mapping");
  // The setting says PANEL and the rule says Panel, so the match that gives this kind ignores
  // case.
  EXPECT_EQ(m["panel.example.com"].kind, "panel_remote");
  const auto& outside = m["outside.net"];
  // The host lies in no imported zone, so its domain id is 0. With no CNAME to consult, proxied
  // falls back to true and the record id stays empty.
  EXPECT_EQ(outside.domain_id, 0);
  EXPECT_TRUE(outside.proxied);
  EXPECT_EQ(outside.dns_record_id, "");
  const auto& blog = m["blog.example.org"];
  // A CNAME names the tunnel but not the local service, so a placeholder address is stored; the
  // tunnel id comes from the record's target.
  EXPECT_EQ(blog.service, "http://127.0.0.1:80");
  EXPECT_EQ(blog.tunnel_id, first);
  EXPECT_EQ(blog.domain_id, domain->id);
  EXPECT_TRUE(blog.proxied);
  EXPECT_EQ(blog.kind, "mapping");
  // Nothing was written to Cloudflare.
  EXPECT_EQ(cf_.RequestCount("PUT", "**") + cf_.RequestCount("POST", "**") +
                cf_.RequestCount("PATCH", "**") + cf_.RequestCount("DELETE", "**"),
            0);
}

TEST_F(SyncTest, SecondRunRepeatsListedCountsAndKeepsRows) {
  const std::string com = cf_.AddZone("example.com", kAccount);
  const std::string t = AddTunnel("only", "");
  cf_.SetTunnelConfig(t, json::parse(R"({"ingress": [
      {"hostname": "app.example.com", "service": "http://127.0.0.1:3000"},
      {"service": "http_status:404"}]})"));
  cf_.AddRecord(com, "CNAME", "app.example.com", t + ".cfargotunnel.com", true);
  cf_.AddRecord(com, "CNAME", "old.example.com", t + ".cfargotunnel.com", true);
  // Two mappings: app from its rule, and old from a CNAME that has no rule.
  EXPECT_EQ(Counts(Sync()), (std::vector<int64_t>{1, 1, 2, 1}));
  auto before = Mappings();
  // An operator edit of the placeholder's service survives; an ingress host is overwritten.
  SqliteFile db(panel_->db_path());
  // Both rows are edited behind the panel's back: one came from a CNAME, the other from a rule,
  // and the next run treats them differently.
  db.Exec(
      "UPDATE mappings SET service = 'http://127.0.0.1:9000' WHERE hostname = 'old.example.com'");
  db.Exec(
      "UPDATE mappings SET service = 'http://edited', enabled = 0, kind = 'panel_remote' "
      "WHERE hostname = 'app.example.com'");
  auto again = Sync();
  // The rule for app is listed and counted again. The row for old already exists, so it counts
  // neither as a mapping nor as a placeholder.
  EXPECT_EQ(Counts(again), (std::vector<int64_t>{1, 1, 1, 0}));
  auto after = Mappings();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["old.example.com"].id, before["old.example.com"].id);
  EXPECT_EQ(after["old.example.com"].service, "http://127.0.0.1:9000");
  // The same id shows that the row was updated in place, not deleted and made anew.
  EXPECT_EQ(after["app.example.com"].id, before["app.example.com"].id);
  EXPECT_EQ(after["app.example.com"].service, "http://127.0.0.1:3000");
  // The run also switches the mapping back on and works its kind out again; no remote panel
  // hostname is set here, so it is a plain mapping.
  EXPECT_TRUE(after["app.example.com"].enabled);
  EXPECT_EQ(after["app.example.com"].kind, "mapping");
  EXPECT_EQ(OpenStore()->ListDomains()->size(), 1u);
}

TEST_F(SyncTest, DefaultTunnelCandidate) {
  const std::string a = AddTunnel("a", "2024-01-01T00:00:00Z");
  const std::string b = AddTunnel("b", "2024-01-02T00:00:00Z");
  // No tunnel has rules: the first listed one.
  EXPECT_EQ(Sync()["default_tunnel_id"], a);
  EXPECT_EQ(OpenStore()->GetSettings()->default_tunnel_id, a);
  // A default already set stays, while the answer names this run's candidate.
  cf_.SetTunnelConfig(b, json::parse(R"({"ingress": [
      {"hostname": "x.example.net", "service": "http://127.0.0.1:1"},
      {"service": "http_status:404"}]})"));
  // Now b is the only tunnel with rules, so it wins over a, which is listed first.
  EXPECT_EQ(Sync()["default_tunnel_id"], b);
  EXPECT_EQ(OpenStore()->GetSettings()->default_tunnel_id, a);
}

TEST_F(SyncTest, FollowsEveryPageOfZonesAndTunnels) {
  // 51 zones are a page of 50 and one more, 1001 tunnels a page of 1000 and one more, so each
  // listing needs exactly two requests.
  constexpr int kZones = 51, kTunnels = 1001;  // one past the largest page of each
  for (int i = 0; i < kZones; ++i) cf_.AddZone(fmt::format("z{:02}.example", i), kAccount);
  for (int i = 0; i < kTunnels; ++i) {
    // The zero-padded fraction gives every tunnel its own creation time, rising with i.
    AddTunnel(fmt::format("t{:04}", i), fmt::format("2024-01-01T00:00:00.{:06}Z", i));
  }
  // Three thousand sequential calls and a thousand row writes: give it time.
  auto res = HttpClient(panel_->port(), std::chrono::minutes(5))
                 .WithBearer(LoginToken(panel_->client()))
                 .Post("/api/sync", "");
  ASSERT_EQ(res.status, 200) << res.body;
  auto j = res.Json();
  // The account has no rules or CNAME records, so only the first two counters move.
  EXPECT_EQ(Counts(j), (std::vector<int64_t>{kZones, kTunnels, 0, 0}));
  EXPECT_EQ(OpenStore()->ListDomains()->size(), size_t{kZones});
  EXPECT_EQ(OpenStore()->ListTunnels()->size(), size_t{kTunnels});
  EXPECT_EQ(cf_.RequestCount("GET", "/zones"), 2);
  // The count stays at 2 although a token and a configuration are read per tunnel, so the pattern
  // does not cover those deeper paths.
  EXPECT_EQ(cf_.RequestCount("GET", "/accounts/*/cfd_tunnel"), 2);
}

// The steps build on each other: each one starts from the rows the previous sync left, so their
// order matters.
TEST_F(SyncTest, FailuresStopOrAreSkipped) {
  const std::string com = cf_.AddZone("example.com", kAccount);
  const std::string t = AddTunnel("t", "");
  cf_.SetTunnelConfig(t, json::parse(R"({"ingress": [
      {"hostname": "app.example.com", "service": "http://127.0.0.1:3000"},
      {"service": "http_status:404"}]})"));

  // Times(1) uses the fault up in this sync, so the next one gets past the zones.
  cf_.InjectFault("GET", "/zones",
                  fake::Fault::Refuse(403, 10000, "Authentication error").Times(1));
  auto zones = api_.Post("/api/sync", "");
  // A refusal by Cloudflare reaches the caller as 400, whatever the upstream status was: 403 here
  // and 502 in the next step.
  EXPECT_EQ(zones.status, 400);
  EXPECT_EQ(zones.ErrorText(), "云端错误: Authentication error");
  EXPECT_TRUE(OpenStore()->ListDomains()->empty());

  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel", fake::Fault::Raw(502, "<html>").Times(1));
  auto tunnels = api_.Post("/api/sync", "");
  EXPECT_EQ(tunnels.status, 400);
  // The body is not JSON, so the message is made from the status and the raw text instead of an
  // API error.
  EXPECT_EQ(tunnels.ErrorText(), "云端接口异常 (502): <html>");
  EXPECT_EQ(OpenStore()->ListDomains()->size(), 1u);  // stored before the failure
  EXPECT_TRUE(OpenStore()->ListTunnels()->empty());

  // Token and configuration reads fail: the tunnel is saved without a token, its rules
  // are not imported, and the sync succeeds.
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/*/token",
                  fake::Fault::Refuse(500, 1, "x").Times(1));
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/*/configurations",
                  fake::Fault::Refuse(500, 1, "x").Times(1));
  // The tunnel still counts as saved, while its unread rules add nothing.
  EXPECT_EQ(Counts(Sync()), (std::vector<int64_t>{1, 1, 0, 0}));
  EXPECT_EQ(OpenStore()->GetTunnel(t)->token, "");
  EXPECT_TRUE(OpenStore()->ListMappings()->empty());

  // Without a credential nothing is asked.
  SqliteFile(panel_->db_path()).Exec("DELETE FROM kv WHERE key = 'credential'");
  auto none = api_.Post("/api/sync", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.ErrorText(), "请先配置 API Token（凭证管理）");
}

TEST_F(SyncTest, UnreadableSettingsAreNeverOverwritten) {
  AddTunnel("t", "");
  SqliteFile db(panel_->db_path());
  // Damaged while the panel runs, so the sync meets the bad document when it reads the settings.
  db.Exec("UPDATE kv SET value = 'not json' WHERE key = 'settings'");
  auto j = Sync();
  EXPECT_EQ(j["tunnels_saved"], 1);
  // The answer still names a candidate, but it is not stored: writing it would replace a document
  // that could not be read.
  EXPECT_FALSE(j["default_tunnel_id"].get<std::string>().empty());
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'settings'"), "not json");
}

TEST_F(SyncTest, ConcurrentSyncsAndRemotePanelSwitchesAgree) {
  const std::string com = cf_.AddZone("example.com", kAccount);
  const std::string t = AddTunnel("t", "");
  cf_.SetTunnelConfig(t, json::parse(R"({"ingress": [
      {"hostname": "app.example.com", "service": "http://127.0.0.1:3000"},
      {"hostname": "panel.example.com", "service": "http://127.0.0.1:8787"},
      {"service": "http_status:404"}]})"));
  cf_.AddRecord(com, "CNAME", "ph.example.com", t + ".cfargotunnel.com", true);
  // api_ is used again below, so its session has to outlive the password change.
  ASSERT_EQ(api_.Put("/api/account",
                     json{{"current_password", kAdminPassword}, {"new_password", "second-password"}}
                         .dump())
                .status,
            200);
  ASSERT_TRUE(OpenStore()->UpdateSettings([](store::Settings& s) {
    s.remote_panel_hostname = "panel.example.com";
    return Status{};
  }));
  // This first run creates all three rows: two from rules and the ph placeholder. Since ph then
  // exists, each sync in the threads must report no new placeholder.
  ASSERT_EQ(Counts(Sync()), (std::vector<int64_t>{1, 1, 3, 1}));
  const int64_t domain = OpenStore()->GetDomainByName("example.com")->id;

  // The threads capture locals by reference and share api_, so they must be joined before this
  // test returns.
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      auto res = api_.Post("/api/sync", "");
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(res.Json()["cname_placeholders"], 0);
    });
  }
  threads.emplace_back([&] {
    // Races with the three syncs over the settings and the row for panel.example.com, which both
    // sides write.
    auto res = api_.Put(
        "/api/remote-panel",
        json{{"enabled", true}, {"hostname", "panel.example.com"}, {"domain_id", domain}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
  });
  for (auto& th : threads) th.join();
  auto m = Mappings();
  // No host was lost or added, in whichever order the four requests ran.
  EXPECT_EQ(m.size(), 3u);
  // Whatever ran last, the remote-panel host carries the remote-panel kind.
  EXPECT_EQ(m["panel.example.com"].kind, "panel_remote");
  EXPECT_EQ(m["app.example.com"].kind, "mapping");
  // A sync that also saves settings must not undo the switch made by the other thread.
  EXPECT_EQ(OpenStore()->GetSettings()->remote_panel_enabled, true);
}

}  // namespace
}  // namespace qv::testing
