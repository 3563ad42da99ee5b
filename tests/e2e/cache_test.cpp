// Cache settings and purges end to end against a fake Cloudflare zone.
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Drives the panel's cache endpoints over HTTP and checks outcomes on up to three sides: the
// panel's answer, the row in its SQLite file, and what the fake Cloudflare zone received or now
// holds. Save and Purge send requests for the fixture's zone, while StoredRow reads the database
// directly, past the panel. Cases inside a test share one zone and one database, so a later case
// starts from what the earlier ones left. That is why purges are counted against a number taken
// just before.
class CacheTest : public PublishingTest {
 protected:
  HttpResponse Save(const std::string& mode, int64_t hours, bool dev = false) {
    return api_.Put("/api/cache", json{{"zone_id", zone_id_},
                                       {"domain_name", "example.com"},
                                       {"mode", mode},
                                       {"edge_ttl_hours", hours},
                                       {"dev_mode", dev}}
                                      .dump());
  }

  // The stored row of the zone as [mode, hours, dev_mode].
  std::vector<std::string> StoredRow() {
    // Opens the panel's own database file beside the running server, so the test sees what was
    // really written. Values come back as text, dev_mode as "0" or "1". A zone without a row gives
    // an empty vector, which fails the comparison instead of crashing.
    auto rows = SqliteFile(panel_->db_path())
                    .Rows(
                        "SELECT mode, edge_ttl_hours, dev_mode FROM cache_settings WHERE "
                        "zone_id = '" +
                        zone_id_ + "'");
    return rows.empty() ? std::vector<std::string>{} : rows[0];
  }

  HttpResponse Purge(json body) {
    // The body is taken by value, so adding the zone leaves the caller's case table unchanged for
    // its failure messages.
    body["zone_id"] = zone_id_;
    return api_.Post("/api/cache/purge", body.dump());
  }
};

// A domain without saved settings shows up under domains only; no default row is made up for it in
// settings.
TEST_F(CacheTest, ReadBeforeAnySave) {
  auto res = api_.Get("/api/cache");
  ASSERT_EQ(res.status, 200);
  auto j = res.Json();
  EXPECT_EQ(j["settings"], json::array());
  ASSERT_EQ(j["domains"].size(), 1u);
  EXPECT_EQ(j["domains"][0]["name"], "example.com");
  // Compares the whole array, so order, labels and numbers all have to match. The browser TTL is
  // in seconds: 4 hours is 14400 and 1 day is 86400.
  EXPECT_EQ(j["presets"], json::parse(R"([
      {"id": "respect", "label": "尊重源站", "edge_ttl_hours": 0, "browser_ttl": 0},
      {"id": "short", "label": "短缓存（30 分钟）", "edge_ttl_hours": 0, "browser_ttl": 1800},
      {"id": "standard", "label": "标准（4 小时）", "edge_ttl_hours": 4, "browser_ttl": 14400},
      {"id": "long", "label": "长缓存（1 天）", "edge_ttl_hours": 24, "browser_ttl": 86400}])"));
  EXPECT_EQ(api_.Do("DELETE", "/api/cache").status, 405);
}

// Three values can differ for one save: the TTL sent, the hours answered and the hours stored.
// With "short" and 0 hours, 1800 seconds are sent, 0 is answered and 4 is stored.
TEST_F(CacheTest, ModesSendTheirBrowserTTLAndStoreTheChoice) {
  struct Case {
    std::string mode;
    int64_t hours;
    bool dev;
    int sent_ttl;
    int64_t answered_hours;
    std::vector<std::string> stored;  // mode, hours, dev_mode
  };
  // For "long" and "respect" the hours do not change the TTL: 3 still sends 86400 and 12 still
  // sends 0. An empty mode is answered as empty but stored as "respect", with 14400 sent. A
  // million hours would be 3,600,000,000 seconds, more than a signed 32-bit integer holds;
  // 31536000, one year of 365 days, is sent, while the hours are stored uncapped.
  const Case cases[] = {
      {"standard", 0, false, 14400, 4, {"standard", "4", "0"}},
      {"standard", 6, true, 28800, 6, {"standard", "6", "1"}},  // 21600 rounded up
      {"long", 3, false, 86400, 3, {"long", "3", "0"}},
      {"short", 0, false, 1800, 0, {"short", "4", "0"}},
      {"respect", 12, false, 0, 12, {"respect", "12", "0"}},
      {"custom", 2, false, 7200, 2, {"custom", "2", "0"}},
      {"", 0, false, 14400, 0, {"respect", "4", "0"}},
      {"standard", 1000000, false, 31536000, 1000000, {"standard", "1000000", "0"}},
  };
  for (const auto& c : cases) {
    auto res = Save(c.mode, c.hours, c.dev);
    ASSERT_EQ(res.status, 200) << c.mode << " " << c.hours << res.body;
    auto j = res.Json();
    EXPECT_EQ(j["ok"], true);
    EXPECT_FALSE(j.contains("warning")) << res.body;
    EXPECT_EQ(j["settings"]["mode"], c.mode);
    EXPECT_EQ(j["settings"]["edge_ttl_hours"], c.answered_hours) << c.mode;
    EXPECT_EQ(j["settings"]["dev_mode"], c.dev);
    // Neighbouring cases send different TTLs, so a save that sent nothing would leave the previous
    // value in the zone and fail here.
    EXPECT_EQ(cf_.GetZone(zone_id_)->browser_cache_ttl, c.sent_ttl) << c.mode << " " << c.hours;
    EXPECT_EQ(cf_.GetZone(zone_id_)->development_mode, c.dev);
    EXPECT_EQ(StoredRow(), c.stored) << c.mode;
  }
  // Eight saves of one zone leave one row: a save replaces the zone's row and does not add
  // another.
  auto listed = api_.Get("/api/cache").Json()["settings"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["zone_id"], zone_id_);
}

// The choice is stored even when Cloudflare refuses the browser TTL, so panel and zone can then
// differ, and the warning is the sign of it. A refused development mode leaves the old row.
TEST_F(CacheTest, RefusedTTLWarnsRefusedDevModeStopsTheSave) {
  cf_.InjectFault("PATCH", "/zones/*/settings/browser_cache_ttl",
                  fake::Fault::Refuse(400, 1007, "Invalid value for zone setting").Times(1));
  auto warned = Save("long", 0);
  ASSERT_EQ(warned.status, 200) << warned.body;
  EXPECT_EQ(warned.Json()["warning"],
            "设置浏览器缓存 TTL 失败: 云端错误: Invalid value for zone setting");
  EXPECT_EQ(StoredRow(), (std::vector<std::string>{"long", "4", "0"}));

  cf_.InjectFault("PATCH", "/zones/*/settings/development_mode",
                  fake::Fault::Refuse(403, 10000, "Authentication error"));
  auto refused = Save("short", 0);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.ErrorText(), "设置开发模式失败: 云端错误: Authentication error");
  EXPECT_EQ(StoredRow(), (std::vector<std::string>{"long", "4", "0"}));
  // Refused requests count too, so the one PATCH is the first save's. The second save sent none,
  // which shows that development mode is set before the browser TTL.
  EXPECT_EQ(cf_.RequestCount("PATCH", "/zones/*/settings/browser_cache_ttl"), 1);
}

TEST_F(CacheTest, SaveAndPurgeRefuseBadRequests) {
  // Drops what was logged earlier, so that the zero checked after the loop speaks for these cases
  // alone.
  cf_.ClearRequests();
  struct Case {
    std::string path, body;
    std::string error;
  };
  // The body's shape is checked before the zone: "abc" is itself no valid id, yet an unknown key
  // or a wrongly typed field gets the general bad-request error. The last case has an id of 32 hex
  // digits, so it passes the id check and fails on having nothing to purge.
  const Case cases[] = {
      {"/api/cache", R"({"mode": "long"})", "请选择域名"},
      {"/api/cache", R"({"zone_id": "../../accounts", "mode": "long"})", "无效 Zone ID"},
      {"/api/cache", R"({"zone_id": "abc?x=1"})", "无效 Zone ID"},
      {"/api/cache", R"({"zone_id": "abc", "ttl": 1})", "无效请求"},
      {"/api/cache", R"({"zone_id": "abc", "edge_ttl_hours": "4"})", "无效请求"},
      {"/api/cache", "not json", "无效请求"},
      {"/api/cache/purge", R"({"everything": true})", "请选择域名"},
      {"/api/cache/purge", R"({"zone_id": "a/b", "everything": true})", "无效 Zone ID"},
      {"/api/cache/purge", R"({"zone_id": "abc", "urls": [1]})", "无效请求"},
      {"/api/cache/purge", R"({"zone_id": "abc", "urls": "https://a/"})", "无效请求"},
      {"/api/cache/purge", R"({"zone_id": "abc", "tags": ["x"]})", "无效请求"},
      {"/api/cache/purge", R"({"zone_id": "abc", "everything": true})", "无效 Zone ID"},
      {"/api/cache/purge",
       R"({"zone_id": "023e105f4ecef8ad9ca31a8372d0c353", "urls": [], "hosts": []})",
       "请指定清理整站、URL 或主机名"},
  };
  for (const auto& c : cases) {
    auto res = api_.Post(c.path, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  EXPECT_EQ(cf_.Requests().size(), 0u);
  EXPECT_EQ(api_.Get("/api/cache/purge").status, 405);

  // The row is removed under the running server. Both calls then fail on the missing token, so the
  // panel does not rely on a copy in memory.
  SqliteFile(panel_->db_path()).Exec("DELETE FROM kv WHERE key = 'credential'");
  EXPECT_EQ(Save("long", 0).ErrorText(), "请先配置 API Token（凭证管理）");
  EXPECT_EQ(Purge({{"everything", true}}).ErrorText(), "请先配置 API Token（凭证管理）");
}

TEST_F(CacheTest, PurgeRequestRules) {
  struct Case {
    json body;
    json sent;  // null: no purge was accepted
    std::string error;
  };
  // One kind of target is sent per request: everything wins over urls, and urls over hosts. An
  // empty urls list gives way to hosts, but a list of blanks does not, though trimming leaves
  // nothing of it. Hosts keep their case. One foreign URL refuses the whole list, and the error
  // names the first bad one.
  const Case cases[] = {
      {{{"everything", true}, {"urls", {"https://example.com/a"}}},
       {{"purge_everything", true}},
       ""},
      {{{"urls", {" https://example.com/a \n", "", "  "}}, {"hosts", {"example.com"}}},
       {{"files", {"https://example.com/a"}}},
       ""},
      {{{"urls", json::array()}, {"hosts", {"example.com", "Cdn.Example.com"}}},
       {{"hosts", {"example.com", "Cdn.Example.com"}}},
       ""},
      // Only blank URLs: an empty request that Cloudflare refuses, hosts notwithstanding.
      {{{"urls", {" ", ""}}, {"hosts", {"example.com"}}},
       nullptr,
       "清理失败: 云端错误: Request must contain one of \"purge_everything\", \"files\", "
       "\"tags\", \"hosts\" or \"prefixes\""},
      // What names no site of the zone never reaches Cloudflare.
      {{{"urls", {"not a url", "javascript:alert(1)"}}},
       nullptr,
       "清除地址 not a url 不属于所选域名 example.com：只能清除该域名及其子域名下的缓存"},
      {{{"urls", {"https://example.com/a", "https://example.org/b"}}},
       nullptr,
       "清除地址 https://example.org/b 不属于所选域名 example.com：只能清除该域名及其子域名下的缓存"},
      {{{"hosts", {"example.com", ""}}},
       nullptr,
       "清理失败: 云端错误: Invalid host in hosts: \"\""},
  };
  for (const auto& c : cases) {
    const size_t before = cf_.Purges(zone_id_).size();
    auto res = Purge(c.body);
    if (c.sent.is_null()) {
      EXPECT_EQ(res.status, 400) << c.body;
      EXPECT_EQ(res.ErrorText(), c.error) << c.body;
      // Holds for both kinds of refusal, in the panel or at the fake, because the fake lists
      // accepted purges only.
      EXPECT_EQ(cf_.Purges(zone_id_).size(), before);
      continue;
    }
    EXPECT_EQ(res.status, 200) << c.body << res.body;
    EXPECT_EQ(res.Json(), json::parse(R"({"ok": true})"));
    ASSERT_EQ(cf_.Purges(zone_id_).size(), before + 1);
    EXPECT_EQ(cf_.Purges(zone_id_).back(), c.sent);
  }
  // The blank host went to Cloudflare as it was.
  EXPECT_EQ(cf_.Requests("POST", "/zones/*/purge_cache").back().Json(),
            json::parse(R"({"hosts": ["example.com", ""]})"));
}

TEST_F(CacheTest, ConcurrentSavesLeaveOneConsistentRow) {
  const std::string modes[] = {"long", "short", "respect", "standard"};
  std::vector<std::thread> threads;
  for (const auto& mode : modes) {
    threads.emplace_back([&, mode] { EXPECT_EQ(Save(mode, 2).status, 200); });
  }
  // All saves must have ended before the list is read, and destroying a thread that was not joined
  // would end the process.
  for (auto& t : threads) t.join();
  auto listed = api_.Get("/api/cache").Json()["settings"];
  ASSERT_EQ(listed.size(), 1u);
  // Which save comes last is up to scheduling, so any of the four modes is right.
  EXPECT_NE(std::find(std::begin(modes), std::end(modes), listed[0]["mode"]), std::end(modes));
}

}  // namespace
}  // namespace qv::testing
