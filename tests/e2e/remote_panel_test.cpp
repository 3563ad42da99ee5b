// The remote panel end to end: switching on and off, the order of its checks, hostname
// changes and the settings record it reads.
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Switches the remote panel on and off over the API and checks that the settings record, the
// mapping of kind "panel_remote" and the fake account's DNS and ingress agree afterwards. The
// publishing fixture supplies the panel, the account and the bound domain. Switching on is refused
// while the initial password is in use, so tests that need it call ChangePassword first. Rows and
// settings are read through separate store connections, past the panel's API.
class RemotePanelTest : public PublishingTest {
 protected:
  // The session in `api_` survives this change, so callers go on using the same client without
  // logging in again.
  void ChangePassword() {
    auto res = api_.Put(
        "/api/account",
        json{{"current_password", kAdminPassword}, {"new_password", "second-password"}}.dump());
    ASSERT_EQ(res.status, 200) << res.body;
  }

  HttpResponse SwitchOn(const std::string& hostname) {
    return api_.Put(
        "/api/remote-panel",
        json{{"enabled", true}, {"hostname", hostname}, {"domain_id", domain_id_}}.dump());
  }

  std::vector<store::Mapping> PanelMappings() {
    std::vector<store::Mapping> out;
    auto mappings = OpenStore()->ListMappings();
    for (const auto& m : *mappings) {
      if (m.kind == "panel_remote") out.push_back(m);
    }
    return out;
  }
};

// Follows one hostname through its whole life: never set, switched on, switched on again, switched
// off, and off once more.
TEST_F(RemotePanelTest, OnAndOffRoundTrip) {
  EXPECT_EQ(api_.Get("/api/remote-panel").Json(),
            json::parse(R"({"enabled": false, "hostname": "", "mapping": null, "url": ""})"));
  ChangePassword();

  auto on = SwitchOn("  Panel.Example.COM ");
  ASSERT_EQ(on.status, 200) << on.body;
  // The mapping points at the panel's own port on the loopback address, which the tunnel process
  // on the same machine can reach.
  const std::string service = "http://127.0.0.1:" + std::to_string(panel_->port());
  EXPECT_EQ(on.Json()["ok"], true);
  EXPECT_EQ(on.Json()["enabled"], true);
  EXPECT_EQ(on.Json()["url"], "https://panel.example.com");
  EXPECT_EQ(on.Json()["note"], "请确保本机隧道进程已使用隧道 Token 运行中。");
  auto m = on.Json()["mapping"];
  EXPECT_EQ(m["hostname"], "panel.example.com");
  EXPECT_EQ(m["service"], service);
  EXPECT_EQ(m["kind"], "panel_remote");
  EXPECT_EQ(m["enabled"], true);
  EXPECT_EQ(m["proxied"], true);
  EXPECT_EQ(m["domain_id"], domain_id_);
  auto record = cf_.FindRecord(zone_id_, "panel.example.com", "CNAME");
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->proxied);
  EXPECT_EQ(Ingress(DefaultTunnelID()), (Rules{{"panel.example.com", service}, kCatchAll}));

  auto shown = api_.Get("/api/remote-panel").Json();
  EXPECT_EQ(shown["enabled"], true);
  EXPECT_EQ(shown["mapping"]["id"], m["id"]);

  // Again with the same hostname: the same row, published again.
  auto again = SwitchOn("panel.example.com");
  ASSERT_EQ(again.status, 200);
  // Repeating the switch reuses the row. A second row would try to claim a hostname that is
  // already taken.
  EXPECT_EQ(again.Json()["mapping"]["id"], m["id"]);

  // Switching off needs no domain, and the hostname sent along is accepted but has no effect: the
  // later read still shows panel.example.com.
  auto off = api_.Post("/api/remote-panel", R"({"enabled": false, "hostname": "ignored"})");
  ASSERT_EQ(off.status, 200);
  EXPECT_EQ(off.Json(), json::parse(R"({"ok": true, "enabled": false})"));
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "panel.example.com", "CNAME").has_value());
  EXPECT_EQ(Ingress(DefaultTunnelID()), (Rules{kCatchAll}));
  // The hostname stays in the settings after the mapping is deleted, so the URL is still reported
  // while the switch is off.
  EXPECT_EQ(api_.Get("/api/remote-panel").Json(),
            json::parse(R"({"enabled": false, "hostname": "panel.example.com", "mapping": null,
                            "url": "https://panel.example.com"})"));
  // Off when already off.
  EXPECT_EQ(api_.Put("/api/remote-panel", R"({"enabled": false})").status, 200);
}

// Every request here must be refused before anything is written, whether in the account, the
// mappings or the settings.
TEST_F(RemotePanelTest, ChecksRunInOrderAndWriteNothing) {
  // Occupies app.example.com with an ordinary mapping for the conflict case below. Its own calls
  // to the account are then cleared from the log, so the final count starts at zero.
  ASSERT_EQ(CreateMapping("app.example.com", "127.0.0.1:3000").status, 200);
  cf_.ClearRequests();
  const std::string d = std::to_string(domain_id_);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // The initial password is in force for all of these, yet only the otherwise valid request
  // reports it, so that check comes last. Before it come the hostname, the chosen domain, its
  // existence, ownership of the name and conflicts. "APP.example.com" shows that the name is
  // lowercased before the conflict check. Unknown fields and wrong types are refused as invalid
  // requests.
  const Case cases[] = {
      {R"({"enabled": true, "hostname": "  ", "domain_id": )" + d + "}", 400,
       "请选择已绑定域名并填写子域名"},
      {R"({"enabled": true, "hostname": "p.example.com"})", 400,
       "请选择已绑定域名；如需新域名请先到「域名管理」添加"},
      {R"({"enabled": true, "hostname": "p.example.com", "domain_id": 999})", 400,
       "所选域名不存在，请先在「域名管理」绑定"},
      {R"({"enabled": true, "hostname": "p.example.org", "domain_id": )" + d + "}", 400,
       "主机名 p.example.org 不属于已选域名 example.com"},
      {R"({"enabled": true, "hostname": "APP.example.com", "domain_id": )" + d + "}", 409,
       "主机名 app.example.com 已被普通映射占用，请换一个子域名"},
      // Every other check passes: the initial password is what stops it.
      {R"({"enabled": true, "hostname": "p.example.com", "domain_id": )" + d + "}", 400,
       "请先修改默认密码，再开启远程面板管理"},
      {R"({"enabled": true, "hostname": "p.example.com", "extra": 1})", 400, "无效请求"},
      {R"({"enabled": "yes"})", 400, "无效请求"},
  };
  for (const auto& c : cases) {
    auto res = api_.Put("/api/remote-panel", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  EXPECT_EQ(api_.Do("DELETE", "/api/remote-panel").status, 405);
  EXPECT_EQ(cf_.Requests().size(), 0u);
  EXPECT_TRUE(PanelMappings().empty());
  EXPECT_FALSE(OpenStore()->GetSettings()->remote_panel_enabled);
}

// Moving to another hostname must not leave the old mapping, record or rule behind, and a failed
// move must not cost the working one.
TEST_F(RemotePanelTest, NewHostnameLeavesOneRemotePanelMapping) {
  ChangePassword();
  ASSERT_EQ(SwitchOn("a.example.com").status, 200);
  auto moved = SwitchOn("b.example.com");
  ASSERT_EQ(moved.status, 200) << moved.body;
  auto panels = PanelMappings();
  ASSERT_EQ(panels.size(), 1u);
  EXPECT_EQ(panels[0].hostname, "b.example.com");
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "a.example.com", "CNAME").has_value());
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "b.example.com", "CNAME").has_value());
  EXPECT_EQ(Ingress(DefaultTunnelID()), (Rules{{"b.example.com", panels[0].service}, kCatchAll}));
  EXPECT_EQ(OpenStore()->GetSettings()->remote_panel_hostname, "b.example.com");

  // A switch whose publication fails leaves the working hostname as it was.
  cf_.InjectFault("POST", "/zones/*/dns_records", fake::Fault::Refuse(400, 9000, "no"));
  // The new CNAME record is refused, so this only holds if the new hostname is published before
  // the old one is given up.
  auto failed = SwitchOn("c.example.com");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.ErrorText(), "写入 DNS 失败: 云端错误: no");
  ASSERT_EQ(PanelMappings().size(), 1u);
  EXPECT_EQ(PanelMappings()[0].hostname, "b.example.com");
  EXPECT_EQ(OpenStore()->GetSettings()->remote_panel_hostname, "b.example.com");
}

// Four switches with different hostnames race. Any of them may finish last, so the test checks
// that the setting and the one remaining mapping agree, not which hostname won.
TEST_F(RemotePanelTest, ConcurrentSwitchesEndWithOneMappingMatchingTheSetting) {
  ChangePassword();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto res = SwitchOn("p" + std::to_string(i) + ".example.com");
      EXPECT_EQ(res.status, 200) << res.body;
    });
  }
  for (auto& t : threads) t.join();
  auto panels = PanelMappings();
  ASSERT_EQ(panels.size(), 1u);
  auto settings = OpenStore()->GetSettings();
  EXPECT_EQ(settings->remote_panel_hostname, panels[0].hostname);
  EXPECT_TRUE(settings->remote_panel_enabled);
  // The zone starts without records, so a count of one shows that the hostnames which lost the
  // race left no CNAME record behind.
  EXPECT_EQ(cf_.Records(zone_id_).size(), 1u);
}

TEST_F(RemotePanelTest, ServicePortComesFromTheListenAddress) {
  ChangePassword();
  // Restart on the same data directory, listening on every address.
  panel_->Stop();
  // The fixture's StartPanel is not used here, so the fake's address has to be passed again. The
  // first panel is stopped before a second one opens its data directory.
  PanelOptions options;
  options.port = FreePort();
  options.data_dir = panel_->data_dir();
  options.args = {"-listen", "0.0.0.0:" + std::to_string(options.port)};
  options.env["QUORV_CF_API_BASE"] = cf_.base_url();
  PanelProcess wide(options);
  // The changed password is stored in the data directory, so the new process accepts that one and
  // not the initial password.
  HttpClient client =
      wide.client().WithBearer(LoginToken(wide.client(), "admin", "second-password"));
  auto on = client.Put(
      "/api/remote-panel",
      json{{"enabled", true}, {"hostname", "p.example.com"}, {"domain_id", domain_id_}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.Json()["mapping"]["service"], "http://127.0.0.1:" + std::to_string(options.port));
}

// Replaces the settings with a record in mixed case plus an unknown key, reads it through the
// panel, then has the panel write it back.
TEST_F(RemotePanelTest, SettingsKeysAreReadWithoutRegardToCase) {
  SqliteFile db(panel_->db_path());
  json doc = json::parse(db.Scalar("SELECT value FROM kv WHERE key = 'settings'"));
  // The real session secret is kept under its uppercase name, so the final comparison can show
  // that it was read and preserved.
  json upper = {{"SESSION_SECRET", doc["session_secret"]},
                {"REMOTE_PANEL_HOSTNAME", "legacy.example.com"},
                {"Remote_Panel_Enabled", true},
                {"future_key", {{"x", 1}}}};
  // The JSON goes into a single-quoted SQL literal without escaping, which works as long as no
  // value contains a single quote.
  db.Exec("UPDATE kv SET value = '" + upper.dump() + "' WHERE key = 'settings'");
  // The running panel picks up the changed record without a restart. The mapping is null although
  // the switch is on, because only the settings were edited and no row exists.
  EXPECT_EQ(api_.Get("/api/remote-panel").Json(),
            json::parse(R"({"enabled": true, "hostname": "legacy.example.com", "mapping": null,
                            "url": "https://legacy.example.com"})"));

  ASSERT_EQ(api_.Put("/api/remote-panel", R"({"enabled": false})").status, 200);
  json written = json::parse(db.Scalar("SELECT value FROM kv WHERE key = 'settings'"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : written.items()) keys.push_back(k);
  // The JSON library iterates keys in sorted order, hence the alphabetical list. Writing
  // normalizes the record: names become lowercase, fields that were missing appear, and
  // `future_key` is dropped.
  EXPECT_EQ(keys, (std::vector<std::string>{"default_tunnel_id", "panel_listen_port",
                                            "remote_panel_enabled", "remote_panel_hostname",
                                            "session_secret", "tunnel_autostart"}));
  EXPECT_EQ(written["remote_panel_hostname"], "legacy.example.com");
  EXPECT_EQ(written["remote_panel_enabled"], false);
  EXPECT_EQ(written["session_secret"], doc["session_secret"]);
}

}  // namespace
}  // namespace qv::testing
