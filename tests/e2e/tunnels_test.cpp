// The managed tunnel list, rename and delete, end to end against a fake Cloudflare.
#include <fstream>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/json_order.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// The entry of `id` in a tunnel list; null when it is not listed.
json EntryOf(const json& view, const std::string& id) {
  for (const auto& t : view["tunnels"]) {
    if (t["id"] == id) return t;
  }
  // Absence is an ordinary result here: the deletion tests check for null to see that a tunnel has
  // left the list.
  return nullptr;
}

using TunnelsTest = PublishingTest;

// The stages build on each other: one tunnel, a second made by publishing, failing token fetches,
// and at last no credential. Each finds the tunnels the earlier ones stored.
TEST_F(TunnelsTest, ListRefreshesFromTheAccountAndShowsState) {
  // The fixed, early creation time keeps alpha ahead of the tunnel made later in the test.
  const std::string alpha = AddTunnel("alpha", "2024-01-01T00:00:00Z");
  auto one = api_.Get("/api/tunnels");
  ASSERT_EQ(one.status, 200) << one.body;
  EXPECT_TRUE(BodyKeysInByteOrder(one.body)) << one.body;
  // The whole body is compared, so an added or missing key fails as well as a wrong value.
  EXPECT_EQ(one.Json(), json::parse(R"({"tunnels": [{"id": ")" + alpha +
                                    R"(", "name": "alpha", "created_at": "2024-01-01T00:00:00Z",
      "is_local": false, "mapping_count": 0, "online": false, "connector_count": 0,
      "status": "inactive", "status_label": "连接器离线"}],
      "local_tunnel_id": "", "multi": false, "count": 1})"));
  // Nothing but the listing has run so far, so it must have stored the tunnel and fetched its
  // token.
  EXPECT_EQ(OpenStore()->GetTunnel(alpha)->token, cf_.GetTunnel(alpha)->token);

  // The first mapping creates the default tunnel: two tunnels, one local, one in use.
  ASSERT_EQ(CreateMapping("app.example.com", "127.0.0.1:3000").status, 200);
  const std::string local = DefaultTunnelID();
  // The local connector has one live connection and one waiting to reconnect; the live one is
  // enough to be online. Alpha's only connection is waiting, so it counts as offline.
  cf_.AddConnector(local, {.conns = {{}, {.is_pending_reconnect = true}}});
  cf_.AddConnector(alpha, {.conns = {{.is_pending_reconnect = true}}});
  auto two = api_.Get("/api/tunnels").Json();
  EXPECT_EQ(two["count"], 2);
  EXPECT_EQ(two["multi"], true);
  EXPECT_EQ(two["local_tunnel_id"], local);
  EXPECT_EQ(two["tunnels"][0]["id"], alpha);  // oldest first
  auto entry = EntryOf(two, local);
  EXPECT_EQ(entry["is_local"], true);
  EXPECT_EQ(entry["mapping_count"], 1);
  EXPECT_EQ(entry["online"], true);
  // Connectors are counted, not connections: two connections of one connector make 1.
  EXPECT_EQ(entry["connector_count"], 1);
  EXPECT_EQ(entry["status"], "healthy");
  EXPECT_EQ(entry["status_label"], "连接器在线（正常）");
  EXPECT_EQ(EntryOf(two, alpha)["status_label"], "连接器离线");  // only a pending connection

  // While token fetches fail, listings keep the stored token.
  const std::string token = OpenStore()->GetTunnel(alpha)->token;
  // The rename and the listing both run under this fault. They have to take the new name without
  // overwriting the stored token with an empty one.
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/*/token", fake::Fault::Refuse(500, 1000, "x"));
  ASSERT_EQ(api_.Do("PATCH", "/api/tunnels/" + alpha, R"({"name": "renamed"})").status, 200);
  EXPECT_EQ(EntryOf(api_.Get("/api/tunnels").Json(), alpha)["name"], "renamed");
  EXPECT_EQ(OpenStore()->GetTunnel(alpha)->token, token);
  // Cleared so that the offline state checked next comes from the missing credential alone.
  cf_.ClearFaults();

  // Without a credential: the stored tunnels, all offline.
  SqliteFile(panel_->db_path()).Exec("DELETE FROM kv WHERE key = 'credential'");
  auto offline = api_.Get("/api/tunnels");
  ASSERT_EQ(offline.status, 200);
  ASSERT_EQ(offline.Json()["count"], 2);
  // Held in a variable so that the parsed body outlives the loop over its tunnels.
  const auto offline_body = offline.Json();
  for (const auto& t : offline_body["tunnels"]) {
    EXPECT_EQ(t["online"], false);
    EXPECT_EQ(t["connector_count"], 0);
    // Empty, where the first listing said "inactive": without a credential there is no state from
    // the cloud to report, though the label still reads offline.
    EXPECT_EQ(t["status"], "");
    EXPECT_EQ(t["status_label"], "连接器离线");
  }
  EXPECT_EQ(api_.Post("/api/tunnels", "{}").status, 405);
}

TEST_F(TunnelsTest, ConnectorsOfEveryMachineWithThisOneMarked) {
  const std::string id = AddTunnel("shared", "2024-01-01T00:00:00Z");
  // The same id as the first connector below, in capitals: the match with the log must ignore
  // case.
  const std::string here = "6A2D7C1E-0000-4000-8000-00000000000A";
  // Built to show the summing up: two live connections from one address, out of alphabetical
  // order, and a third that is only waiting to reconnect.
  cf_.AddConnector(id, {.id = "6a2d7c1e-0000-4000-8000-00000000000a",
                        .version = "2025.1.0",
                        .run_at = "2025-02-01T10:00:00Z",
                        .conns = {{.colo_name = "SIN", .origin_ip = "203.0.113.5"},
                                  {.colo_name = "HKG", .origin_ip = "203.0.113.5"},
                                  {.colo_name = "NRT", .is_pending_reconnect = true}}});
  // Version and start time are left to the fake's defaults, which turn up in the expected answer.
  // This id is also the older one in the log, so taking the first match would mark the wrong
  // machine.
  cf_.AddConnector(id, {.id = "0f0e0d0c-0000-4000-8000-00000000000b",
                        .arch = "linux_arm64",
                        .conns = {{.colo_name = "FRA", .origin_ip = "198.51.100.7"}}});
  // This machine's connector announced its id when it started; a newer start wins.
  std::ofstream(panel_->data_dir() + "/cloudflared.log")
      << "INF Generated Connector ID: 0f0e0d0c-0000-4000-8000-00000000000b\n"
      << "INF Starting tunnel\n2025-02-01T10:00:00Z INF Generated Connector ID: " << here
      << "\nINF Registered tunnel connection connIndex=0\n";

  auto res = api_.Get("/api/tunnels/" + id + "/connectors");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
  // Of the first connector's three connections the pending NRT one is dropped, leaving 2. The
  // colos come sorted, HKG before SIN, and the shared address is listed once.
  EXPECT_EQ(res.Json(), json::parse(R"({"connectors": [
      {"arch": "linux_amd64", "colos": ["HKG", "SIN"], "connections": 2,
       "id": "6a2d7c1e-0000-4000-8000-00000000000a", "origin_ips": ["203.0.113.5"],
       "run_at": "2025-02-01T10:00:00Z", "this_machine": true, "version": "2025.1.0"},
      {"arch": "linux_arm64", "colos": ["FRA"], "connections": 1,
       "id": "0f0e0d0c-0000-4000-8000-00000000000b", "origin_ips": ["198.51.100.7"],
       "run_at": "2024-01-01T00:00:00.000000Z", "this_machine": false, "version": "2024.8.2"}],
      "tunnel_id": ")" + id + R"("})"));

  EXPECT_EQ(api_.Get("/api/tunnels/not-a-tunnel/connectors").status, 400);
  EXPECT_EQ(api_.Post("/api/tunnels/" + id + "/connectors", "{}").status, 405);
  // Cloudflare's 500 must reach the caller as an error with status 400, not as an empty list of
  // connectors.
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/*/connections",
                  fake::Fault::Refuse(500, 1000, "x"));
  EXPECT_EQ(api_.Get("/api/tunnels/" + id + "/connectors").status, 400);
}

// All cases work on one tunnel in order, so a refused rename must leave the name set by the last
// successful one.
TEST_F(TunnelsTest, RenameLimitsAndPaths) {
  const std::string id = AddTunnel("alpha", "");
  // Each of these characters takes three bytes in UTF-8, so the name is 100 characters but 300
  // bytes. It is accepted, and one more character is not: the limit counts characters.
  std::string han100;
  for (int i = 0; i < 100; ++i) han100 += "隧";
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // the stored name after success, else the error text
  };
  // Names are trimmed before they are checked, the ideographic space U+3000 included, so a name of
  // blanks alone is empty. The escapes inside the raw strings are read by the JSON parser, not by
  // C++. The path with %3F decodes to "a?cascade=true", which is refused as a tunnel id; a
  // well-formed id that nobody has gets as far as Cloudflare and brings back its error.
  const Case cases[] = {
      {"PATCH", id, json{{"name", han100}}.dump(), 200, han100},
      {"PATCH", id, json{{"name", han100 + "道"}}.dump(), 400, "名称过长"},
      {"PUT", id, json{{"name", std::string(101, 'a')}}.dump(), 400, "名称过长"},
      {"PUT", id, R"({"name": " \u3000 spaced name\t"})", 200, "spaced name"},
      {"PUT", id + "/", R"({"name": "x"})", 404, "not found"},
      {"PATCH", id, R"({"name": " \u3000\n "})", 400, "名称不能为空"},
      {"PATCH", id, R"({})", 400, "名称不能为空"},
      {"PATCH", id, R"({"name": "x", "extra": 1})", 400, "无效请求"},
      {"PATCH", id, R"({"name": 5})", 400, "无效请求"},
      {"PATCH", id + "/rename", R"({"name": "x"})", 404, "not found"},
      {"GET", id + "/rename", "", 404, "not found"},
      {"PATCH", "a%3Fcascade=true", R"({"name": "x"})", 400, "无效隧道 ID"},
      {"GET", id, "", 405, "method not allowed"},
      {"PATCH", "c0ffee00-0000-4000-8000-00000000ffff", R"({"name": "x"})", 400,
       "云端错误: Tunnel not found"},
  };
  // Only the first and fourth cases succeed, so "spaced name" is what has to remain after the
  // loop.
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, "/api/tunnels/" + c.path, c.body);
    // Stops at the first wrong status, because later cases and the final check depend on the names
    // set before.
    ASSERT_EQ(res.status, c.status) << c.method << " " << c.path << " " << c.body << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.ErrorText(), c.want) << c.path << " " << c.body;
      continue;
    }
    // After a success the name has to agree in four places: the answer, the list sent with it, the
    // cloud and the panel's own store.
    EXPECT_EQ(res.Json()["id"], id);
    EXPECT_EQ(res.Json()["name"], c.want);
    EXPECT_EQ(EntryOf(res.Json()["view"], id)["name"], c.want);
    EXPECT_EQ(cf_.GetTunnel(id)->name, c.want);
    EXPECT_EQ(OpenStore()->GetTunnel(id)->name, c.want);
  }
  // An escaped slash is refused by the front before any route sees the path.
  EXPECT_EQ(api_.Do("PATCH", "/api/tunnels/a%2Fb", R"({"name": "x"})").status, 400);
  EXPECT_EQ(cf_.GetTunnel(id)->name, "spaced name");  // no refused rename reached Cloudflare
}

// No listing runs before the rename, so the panel has no row for this tunnel yet and the rename
// has to create one.
TEST_F(TunnelsTest, RenameOfAnUnstoredTunnelStoresItWithItsToken) {
  const std::string id = AddTunnel("outside", "");
  auto res = api_.Do("PATCH", "/api/tunnels/" + id, R"({"name": "mine"})");
  ASSERT_EQ(res.status, 200) << res.body;
  auto stored = OpenStore()->GetTunnel(id);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "mine");
  // The request carried only a name; the token has to be fetched from Cloudflare for the new row
  // to be complete.
  EXPECT_EQ(stored->token, cf_.GetTunnel(id)->token);
}

// Any of the four names may win. What matters is that the list shows the one the cloud ended with,
// so the test compares the two and names no winner.
TEST_F(TunnelsTest, ConcurrentRenamesEndWithTheCloudName) {
  const std::string id = AddTunnel("alpha", "");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the rest
    // outlives them and is taken by reference.
    threads.emplace_back([&, i] {
      auto res =
          api_.Do("PATCH", "/api/tunnels/" + id, json{{"name", "n" + std::to_string(i)}}.dump());
      EXPECT_EQ(res.status, 200) << res.body;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(EntryOf(api_.Get("/api/tunnels").Json(), id)["name"], cf_.GetTunnel(id)->name);
}

// Three mappings go through the tunnel to be deleted and one through the default tunnel, which
// shows that the cleanup takes exactly the tunnel's own mappings.
TEST_F(TunnelsTest, DeleteUnpublishesItsMappingsFirst) {
  const std::string other = AddTunnel("other", "");
  for (const char* host : {"a.example.com", "b.example.com", "c.example.com"}) {
    // The explicit tunnel id keeps these mappings off the default tunnel, which would otherwise
    // carry them.
    ASSERT_EQ(CreateMapping(host, "127.0.0.1:3000", {{"tunnel_id", other}}).status, 200);
  }
  ASSERT_EQ(CreateMapping("keep.example.com", "127.0.0.1:4000").status, 200);  // default tunnel
  ASSERT_EQ(cf_.Records(zone_id_).size(), 4u);
  // Forgets the requests of the setup, so the DELETE calls read below belong to this deletion
  // alone.
  cf_.ClearRequests();

  auto res = api_.Do("DELETE", "/api/tunnels/" + other);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Json()["ok"], true);
  EXPECT_EQ(res.Json()["deleted"], other);
  EXPECT_TRUE(EntryOf(res.Json()["view"], other).is_null());
  // Only the default tunnel is left.
  EXPECT_EQ(res.Json()["view"]["count"], 1);

  auto records = cf_.Records(zone_id_);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "keep.example.com");
  auto mappings = OpenStore()->ListMappings();
  ASSERT_EQ(mappings->size(), 1u);
  EXPECT_EQ((*mappings)[0].hostname, "keep.example.com");
  // The fake keeps a deleted tunnel and stamps it with a deletion time, so it can still be looked
  // up here; the panel's store drops the row.
  EXPECT_FALSE(cf_.GetTunnel(other)->deleted_at.empty());
  EXPECT_FALSE(OpenStore()->GetTunnel(other).has_value());
  // The three DNS deletions came before the tunnel's own.
  std::vector<std::string> order;
  for (const auto& r : cf_.Requests("DELETE", "**")) order.push_back(r.path);
  // Three DNS records and the tunnel make four calls. With the tunnel last, no hostname is left
  // pointing at a tunnel that is already gone.
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "/accounts/" + std::string(kAccount) + "/cfd_tunnel/" + other);
}

// Two threads delete the same tunnel while two list. Whichever deletion comes second finds the
// work done or under way and must still answer 200.
TEST_F(TunnelsTest, ConcurrentDeletesAndListingsAllAnswer) {
  const std::string other = AddTunnel("other", "");
  for (const char* host : {"a.example.com", "b.example.com"}) {
    ASSERT_EQ(CreateMapping(host, "127.0.0.1:3000", {{"tunnel_id", other}}).status, 200);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      // Even indexes delete, odd ones list.
      auto res = i % 2 == 0 ? api_.Do("DELETE", "/api/tunnels/" + other) : api_.Get("/api/tunnels");
      EXPECT_EQ(res.status, 200) << res.body;
    });
  }
  for (auto& t : threads) t.join();
  // Checked after all threads have ended, as the result must be the same in whatever order they
  // ran: no records, no mappings and the tunnel deleted.
  EXPECT_TRUE(cf_.Records(zone_id_).empty());
  EXPECT_TRUE(OpenStore()->ListMappings()->empty());
  EXPECT_FALSE(cf_.GetTunnel(other)->deleted_at.empty());
}

TEST_F(TunnelsTest, DeleteRefusalsAndBestEffort) {
  ASSERT_EQ(CreateMapping("app.example.com", "127.0.0.1:3000").status, 200);
  const std::string local = DefaultTunnelID();
  // The first mapping made this tunnel the local one. The refusal has to come before any cleanup,
  // so the tunnel and its mapping are both still there afterwards.
  auto refused = api_.Do("DELETE", "/api/tunnels/" + local);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.ErrorText(), "不能删除本机正在使用的隧道");
  EXPECT_TRUE(cf_.GetTunnel(local)->deleted_at.empty());
  EXPECT_EQ(OpenStore()->ListMappings()->size(), 1u);

  // A well-formed id that neither the cloud nor the store knows. Deleting it counts as done, so
  // repeating a deletion is no error.
  const std::string nobody = "0badc0de-0000-4000-8000-000000000000";
  auto unknown = api_.Do("DELETE", "/api/tunnels/" + nobody);
  EXPECT_EQ(unknown.status, 200) << unknown.body;
  EXPECT_EQ(unknown.Json()["deleted"], nobody);

  // Cloudflare refuses: the answer is still 200 and the tunnel comes back in the list.
  const std::string stuck = AddTunnel("stuck", "");
  // The listing puts the tunnel into the panel's store first, so the refused deletion below is one
  // of a tunnel the panel already knows.
  ASSERT_EQ(api_.Get("/api/tunnels").status, 200);
  cf_.InjectFault("DELETE", "/accounts/*/cfd_tunnel/*", fake::Fault::Refuse(400, 1022, "busy"));
  auto kept = api_.Do("DELETE", "/api/tunnels/" + stuck);
  EXPECT_EQ(kept.status, 200);
  // The status alone does not tell whether the tunnel is gone; a caller has to look at the list in
  // the answer, where it still appears.
  EXPECT_FALSE(EntryOf(kept.Json()["view"], stuck).is_null());
}

}  // namespace
}  // namespace qv::testing
