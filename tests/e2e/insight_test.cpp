// Service health, drift and diagnosis end to end: the real panel, real local listeners,
// a fake Cloudflare account changed behind the panel's back.
#include <csignal>
#include <set>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "fakes/http_server.h"
#include "support/eventually.h"
#include "support/json_order.h"
#include "support/local_listeners.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Adds request helpers that also check the status and, for the insight and diagnose answers, the
// byte order of the JSON keys. They expect 200, so a test that wants a refusal calls api_
// directly. Their checks are EXPECTs because ASSERT cannot be used in a function that returns a
// value; a failed one is recorded and the test goes on.
class InsightTest : public PublishingTest {
 protected:
  // GET /api/insight/services until `count` mappings have been checked.
  json CheckedServices(size_t count) {
    json services;
    // Polls for up to 200 rounds of 100 ms, about 20 seconds. When time runs out, the last answer
    // is returned as it is, so the caller still has to check what it got.
    for (int i = 0; i < 200; ++i) {
      auto res = api_.Get("/api/insight/services");
      EXPECT_EQ(res.status, 200) << res.body;
      EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
      services = res.Json()["services"];
      size_t checked = 0;
      // checked_at counts only once it is a string; a mapping that is still waiting for its first
      // check may be listed without one.
      for (const auto& s : services) checked += s["checked_at"].is_string() ? 1 : 0;
      if (checked >= count) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return services;
  }

  int64_t Create(const std::string& host, const std::string& service, json extra = json::object()) {
    auto res = CreateMapping(host, service, std::move(extra));
    EXPECT_EQ(res.status, 200) << res.body;
    // The id falls back to 0 when the answer has none, and the failed expectation above has then
    // already marked the test.
    return res.Json().value("id", int64_t{0});
  }

  json Drift() {
    auto res = api_.Get("/api/insight/drift");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
    return res.Json();
  }

  // Expects 200 even for a repair that achieves nothing, since the outcome of each item is in the
  // repaired and failed lists of the body.
  json Repair(const json& body) {
    auto res = api_.Post("/api/insight/drift/repair", body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
    return res.Json();
  }

  json Diagnose(int64_t id) {
    auto res = api_.Get("/api/mappings/" + std::to_string(id) + "/diagnose");
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
    return res.Json()["checks"];
  }

  // The fake's own API, as the Cloudflare dashboard would change things.
  HttpClient Dashboard() { return HttpClient(cf_.port()).WithBearer(kToken); }
  // Looks the record up at the moment of the call, because its id is known only to the fake. Call
  // it while the record still exists; without one, the expectation fails and the path ends in an
  // empty id.
  std::string RecordPath(const std::string& host) {
    auto record = cf_.FindRecord(zone_id_, host, "CNAME");
    EXPECT_TRUE(record.has_value()) << host;
    return "/client/v4/zones/" + zone_id_ + "/dns_records/" + (record ? record->id : "");
  }
};

TEST_F(InsightTest, ServiceHealthOfEveryKindOfService) {
  // Answers 404 on purpose: a service that replies at all counts as up, whatever the status.
  fake::HttpServer answering([](const fake::HttpExchangeRequest&) {
    return fake::HttpExchangeResponse{.status = 404, .content_type = "text/plain", .body = "no"};
  });
  SilentListener silent;
  SelfSignedHttps tls;
  // Nothing listens on this port, so connections to it are refused at once, unlike the silent
  // listener, which accepts and then never answers.
  const uint16_t closed = FreePort();
  const std::string local = "127.0.0.1:";
  struct Case {
    std::string host, service, state, detail;
  };
  // The silent listener serves two cases with opposite results: over http the missing reply is a
  // timeout and so down, while for ssh an accepted connection is enough to be up. In total four
  // cases are up (web, tls, fixed, ssh) and four down, which the overview must match below.
  const std::vector<Case> cases = {
      {"web", "http://" + local + std::to_string(answering.port()), "up", "HTTP 404"},
      {"closed", "http://" + local + std::to_string(closed), "down", "连接被拒绝"},
      {"silent", "http://" + local + std::to_string(silent.port()), "down", "超时"},
      {"tls", "https://localhost:" + std::to_string(tls.port()), "up", "HTTP 204"},
      {"fixed", "http_status:404", "up", "404"},
      {"ssh", "ssh://" + local + std::to_string(silent.port()), "up", "可以连接"},
      {"tcp", "tcp://" + local + std::to_string(closed), "down", "连接被拒绝"},
      {"sock", "unix:/nonexistent/quorvane.sock", "down", "套接字文件不存在"},
  };
  // The pointers refer to elements of cases, which is const and outlives the map, so they stay
  // valid.
  std::map<int64_t, const Case*> by_id;
  for (const auto& c : cases) {
    if (c.service.find("://") != std::string::npos) {
      by_id[Create(c.host + ".example.com", c.service)] = &c;
      continue;
    }
    // The console completes a scheme-less address with http://; an import keeps these
    // connector services as they are.
    store::Mapping m;
    m.hostname = c.host + ".example.com";
    m.service = c.service;
    // The row goes straight into the store, so enabled has to be set here; a disabled mapping
    // would be left out of the checks and the wait below would run to its end.
    m.enabled = m.proxied = true;
    m.kind = store::kKindMapping;
    auto id = OpenStore()->CreateMapping(m);
    ASSERT_TRUE(id.has_value());
    by_id[*id] = &c;
  }
  const int64_t disabled =
      Create("off.example.com", "http://" + local + std::to_string(closed), {{"enabled", false}});
  // The creates above published through the fake. Emptying its log here makes the zero expected
  // further down speak for the checks alone.
  cf_.ClearRequests();

  const json services = CheckedServices(cases.size());
  // The size must match exactly: the ninth mapping is disabled and must be absent, not merely
  // unchecked.
  ASSERT_EQ(services.size(), cases.size()) << services.dump();
  for (const auto& s : services) {
    const int64_t id = s["mapping_id"];
    ASSERT_NE(id, disabled) << "a disabled mapping is not checked";
    ASSERT_TRUE(by_id.contains(id));
    const Case& c = *by_id[id];
    EXPECT_EQ(s["state"], c.state) << c.host << ": " << s.dump();
    EXPECT_NE(s["detail"].get<std::string>().find(c.detail), std::string::npos) << s.dump();
    EXPECT_TRUE(s["latency_ms"].is_number_integer()) << s.dump();
    // The limit also holds for the silent listener, so a check has to give up by itself within 3.5
    // seconds.
    EXPECT_LE(s["latency_ms"].get<int>(), 3500) << s.dump();
  }
  // The overview counts the same states, the disabled mapping apart.
  auto overview = api_.Get("/api/overview");
  ASSERT_EQ(overview.status, 200) << overview.body;
  EXPECT_EQ(overview.Json()["services"],
            json({{"up", 4}, {"down", 4}, {"unknown", 0}, {"off", 1}}));
  // The checks and their answers never involve Cloudflare.
  EXPECT_EQ(cf_.RequestCount("*", "**"), 0);

  // Many readers at once get the same answer without waiting on a check.
  std::vector<std::thread> readers;
  // The threads only count their successes; the total is compared after the joins, when no thread
  // can still change it.
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&] {
      auto res = api_.Get("/api/insight/services");
      if (res.status == 200 && res.Json()["services"].size() == cases.size()) ++ok;
    });
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(api_.Post("/api/insight/services", "{}").status, 405);
  EXPECT_EQ(panel_->client().Get("/api/insight/services").status, 401);

  // A stop in the middle of a round (the silent listener holds a check open) is orderly.
  ASSERT_EQ(kill(panel_->pid(), SIGTERM), 0);
  EXPECT_EQ(panel_->WaitExit(std::chrono::seconds(10)), 0);
  EXPECT_TRUE(panel_->WaitForStderr("shutdown: requests answered, store closed"));
}

TEST_F(InsightTest, EveryDriftKindFoundRepairedAndReportedClean) {
  Create("a.example.com", "http://127.0.0.1:3001");
  Create("b.example.com", "http://127.0.0.1:3002");
  Create("e.example.com", "http://127.0.0.1:3005");
  Create("c.example.com", "http://127.0.0.1:3003", {{"enabled", false}});
  const std::string tunnel = DefaultTunnelID();
  const std::string target = tunnel + ".cfargotunnel.com";
  // The exact comparison shows that freshly published mappings cause no drift, and neither does c,
  // which is disabled and has no record or rule to miss. The same value is the goal after the
  // repairs.
  json clean = Drift();
  EXPECT_EQ(clean, json::parse(R"({"items":[],"unchecked":[]})")) << clean.dump();

  // Someone works in the dashboard.
  auto dash = Dashboard();
  // Three ways to spoil a record, one mapping each: a loses its CNAME, b is no longer proxied, and
  // e points at a different tunnel.
  ASSERT_EQ(dash.Do("DELETE", RecordPath("a.example.com")).status, 200);
  ASSERT_EQ(dash.Do("PATCH", RecordPath("b.example.com"), R"({"proxied":false})").status, 200);
  ASSERT_EQ(dash.Do("PATCH", RecordPath("e.example.com"),
                    R"({"content":"0000aaaa-0000-0000-0000-000000000000.cfargotunnel.com"})")
                .status,
            200);
  // Both records point at this tunnel. c belongs to a disabled mapping and d to no mapping, so
  // they must be reported as different kinds.
  cf_.AddRecord(zone_id_, "CNAME", "c.example.com", target, true);
  cf_.AddRecord(zone_id_, "CNAME", "d.example.com", target, true);
  // Replaces the whole ingress list, which causes four differences at once: a has the wrong
  // service, x is unknown, b has no rule, and the final catch-all is gone. The rule for e is right
  // and must not be reported.
  cf_.SetTunnelConfig(tunnel,
                      {{"ingress",
                        {{{"hostname", "a.example.com"}, {"service", "http://127.0.0.1:9"}},
                         {{"hostname", "x.example.com"}, {"service", "http://127.0.0.1:7"}},
                         {{"hostname", "e.example.com"}, {"service", "http://127.0.0.1:3005"}}}}});

  const json drift = Drift();
  EXPECT_TRUE(drift["unchecked"].empty()) << drift.dump();
  std::map<std::string, std::string> kind_of;  // hostname + kind -> id
  std::string orphan_id;
  for (const auto& item : drift["items"]) {
    kind_of[item["kind"].get<std::string>() + " " + item["hostname"].get<std::string>()] =
        item["id"];
    EXPECT_FALSE(item["description"].get<std::string>().empty());
    EXPECT_EQ(item["tunnel_id"].get<std::string>().empty(), false) << item.dump();
    if (item["kind"] == "cname_orphan") orphan_id = item["id"];
  }
  // Nine differences, four in the ingress and five in the DNS records, written as kind, space,
  // hostname. The catch-all belongs to no hostname, so its entry ends in the space.
  const std::set<std::string> expected = {"ingress_rule_missing b.example.com",
                                          "ingress_rule_extra x.example.com",
                                          "ingress_service_differs a.example.com",
                                          "ingress_catch_all_missing ",
                                          "cname_missing a.example.com",
                                          "cname_target_differs e.example.com",
                                          "cname_proxied_differs b.example.com",
                                          "cname_orphan d.example.com",
                                          "cname_of_disabled_mapping c.example.com"};
  std::set<std::string> found;
  for (const auto& [k, id] : kind_of) found.insert(k);
  EXPECT_EQ(found, expected) << drift.dump();

  // Repairing by kind leaves the orphan, which goes only when named.
  const json everything_but_orphans = {
      {"kinds",
       {"ingress_rule_missing", "ingress_rule_extra", "ingress_service_differs",
        "ingress_catch_all_missing", "cname_missing", "cname_target_differs",
        "cname_proxied_differs", "cname_of_disabled_mapping"}}};
  json repaired = Repair(everything_but_orphans);
  // Nine differences less the orphan leave eight.
  EXPECT_EQ(repaired["repaired"].size(), 8u) << repaired.dump();
  EXPECT_TRUE(repaired["failed"].empty()) << repaired.dump();
  const json after = Drift();
  ASSERT_EQ(after["items"].size(), 1u) << after.dump();
  EXPECT_EQ(after["items"][0]["kind"], "cname_orphan");
  // The list is compared in order: x is gone, a has its own service back, b has returned, and the
  // catch-all is last, where it cannot hide another rule.
  EXPECT_EQ(Ingress(tunnel), (Rules{{"e.example.com", "http://127.0.0.1:3005"},
                                    {"b.example.com", "http://127.0.0.1:3002"},
                                    {"a.example.com", "http://127.0.0.1:3001"},
                                    kCatchAll}));
  EXPECT_EQ(cf_.FindRecord(zone_id_, "e.example.com", "CNAME")->content, target);
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "b.example.com", "CNAME")->proxied);
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "c.example.com", "CNAME").has_value());
  // The rewritten record's id is what the mapping now remembers.
  auto a = OpenStore()->GetMappingByHostname("a.example.com");
  ASSERT_TRUE(a.has_value());
  // The dashboard deleted the record whose id was stored when a was created. Had the repair not
  // saved the new id, the mapping would still refer to a record that is gone.
  EXPECT_EQ(a->dns_record_id, cf_.FindRecord(zone_id_, "a.example.com", "CNAME")->id);

  repaired = Repair({{"ids", {orphan_id}}});
  EXPECT_EQ(repaired["repaired"], json::array({orphan_id})) << repaired.dump();
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "d.example.com", "CNAME").has_value());
  // Equal to the first answer, so the repairs left no new difference behind.
  EXPECT_EQ(Drift(), clean);

  // A repair of what is no longer there says so instead of pretending.
  repaired = Repair({{"ids", {orphan_id}}});
  // The id was valid a moment ago, but its record has since been deleted. It must appear under
  // failed, not be counted as repaired again.
  EXPECT_TRUE(repaired["repaired"].empty());
  ASSERT_EQ(repaired["failed"].size(), 1u);
  EXPECT_EQ(repaired["failed"][0]["id"], orphan_id);
}

// A new hostname gets its own CNAME, but the edit leaves the old one in the zone. The drift check
// has to find that leftover, and deleting it must not touch the new record.
TEST_F(InsightTest, OrphanLeftByHostnameEditIsFoundAndDeletedById) {
  const int64_t id = Create("old.example.com", "http://127.0.0.1:3000");
  auto edited =
      api_.Put("/api/mappings/" + std::to_string(id), R"({"hostname":"new.example.com"})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  const json items = Drift()["items"];
  ASSERT_EQ(items.size(), 1u) << items.dump();
  EXPECT_EQ(items[0]["kind"], "cname_orphan");
  EXPECT_EQ(items[0]["hostname"], "old.example.com");
  EXPECT_EQ(items[0]["tunnel_id"], DefaultTunnelID());

  // Orphans are never swept by kind.
  auto refused = api_.Post("/api/insight/drift/repair", R"({"kinds":["cname_orphan"]})");
  EXPECT_EQ(refused.status, 400);
  // The refusal has to come before anything is deleted, so the old record must still be there.
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "old.example.com", "CNAME").has_value());

  const json repaired = Repair({{"ids", {items[0]["id"]}}});
  EXPECT_EQ(repaired["repaired"].size(), 1u) << repaired.dump();
  EXPECT_FALSE(cf_.FindRecord(zone_id_, "old.example.com", "CNAME").has_value());
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "new.example.com", "CNAME").has_value());
  EXPECT_TRUE(Drift()["items"].empty());
}

TEST_F(InsightTest, DriftRequestsAreCheckedAndConcurrentRepairsWriteOnce) {
  Create("a.example.com", "http://127.0.0.1:3001");
  struct Bad {
    std::string body;
    std::string error;
  };
  // An empty list of kinds counts as naming nothing, like an empty object. Wrong types and unknown
  // fields such as force make the whole request invalid, even beside a valid kind.
  for (const Bad& bad : std::vector<Bad>{
           {"{}", "请指定要修复的差异"},
           {R"({"kinds":[]})", "请指定要修复的差异"},
           {R"({"kinds":["everything"]})", "未知的差异类型: everything"},
           {R"({"kinds":"cname_missing"})", "无效请求"},
           {R"({"ids":[1]})", "无效请求"},
           {R"({"kinds":["cname_missing"],"force":true})", "无效请求"},
           {"not json", "无效请求"},
       }) {
    auto res = api_.Post("/api/insight/drift/repair", bad.body);
    EXPECT_EQ(res.status, 400) << bad.body;
    EXPECT_EQ(res.ErrorText(), bad.error) << bad.body;
  }
  EXPECT_EQ(api_.Get("/api/insight/drift/repair").status, 405);
  EXPECT_EQ(api_.Post("/api/insight/drift", "{}").status, 405);

  ASSERT_EQ(Dashboard().Do("DELETE", RecordPath("a.example.com")).status, 200);
  std::vector<std::thread> workers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 6; ++i) {
    // i is copied because the loop changes it while the threads run. Even numbers repair and odd
    // ones read, so three repairs compete for the same missing record. The ones that come too late
    // find nothing to do and must still answer 200.
    workers.emplace_back([&, i] {
      auto res = i % 2 == 0
                     ? api_.Post("/api/insight/drift/repair", R"({"kinds":["cname_missing"]})")
                     : api_.Get("/api/insight/drift");
      if (res.status == 200) ++answered;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(answered, 6);
  int cnames = 0;
  // Counts the records by name, because two repairs that both saw the gap would have created two
  // of them.
  for (const auto& r : cf_.Records(zone_id_)) cnames += r.name == "a.example.com" ? 1 : 0;
  EXPECT_EQ(cnames, 1);
  EXPECT_TRUE(Drift()["items"].empty());
}

TEST_F(InsightTest, CloudflareFailuresListThePartAsUnchecked) {
  Create("a.example.com", "http://127.0.0.1:3001");
  // One part fails with a body that is not JSON, the other with a proper API error; both must end
  // up under unchecked.
  cf_.InjectFault("GET", "/zones/*/dns_records", fake::Fault::Raw(502, "<html>bad</html>"));
  cf_.InjectFault("GET", "/accounts/*/cfd_tunnel/*/configurations",
                  fake::Fault::Refuse(403, 10000, "Authentication error"));
  const json drift = Drift();
  // Records that could not be read must not be taken for missing ones. Otherwise the mapping would
  // show up as drift, and a repair would act on a guess.
  EXPECT_TRUE(drift["items"].empty()) << drift.dump();
  ASSERT_EQ(drift["unchecked"].size(), 2u) << drift.dump();
  std::set<std::string> parts;
  for (const auto& u : drift["unchecked"]) {
    parts.insert(u["part"]);
    EXPECT_FALSE(u["error"].get<std::string>().empty());
  }
  EXPECT_TRUE(parts.contains("域名 example.com 的 DNS 记录")) << drift.dump();
}

TEST_F(InsightTest, DiagnosisNamesTheFirstFailure) {
  fake::HttpServer answering([](const fake::HttpExchangeRequest&) {
    return fake::HttpExchangeResponse{.status = 200, .content_type = "text/plain", .body = "hi"};
  });
  const int64_t healthy =
      Create("ok.example.com", "http://127.0.0.1:" + std::to_string(answering.port()));
  const int64_t dead = Create("dead.example.com", "http://127.0.0.1:" + std::to_string(FreePort()));
  const std::string tunnel = DefaultTunnelID();
  // Without a connector the tunnel check would fail first for both mappings and hide the local
  // service behind it.
  cf_.AddConnector(tunnel, fake::FakeConnector{.conns = {fake::FakeEdgeConn{}}});
  // The order is part of the answer: the first failure is what gets reported, and the index checks
  // further down rely on these positions.
  const std::vector<std::string> order = {"zone_active",  "cname",         "tunnel_connectors",
                                          "ingress_rule", "local_service", "mapping_enabled"};
  // The first failed check and a piece of its detail; "" when all pass.
  auto first_failure = [&](int64_t id) -> std::pair<std::string, std::string> {
    const json checks = Diagnose(id);
    EXPECT_EQ(checks.size(), order.size()) << checks.dump();
    for (size_t i = 0; i < checks.size() && i < order.size(); ++i) {
      EXPECT_EQ(checks[i]["check"], order[i]);
      // Only false counts as a failure. A check that could not run has null and is passed over.
      if (checks[i]["ok"] == false) {
        EXPECT_FALSE(checks[i]["hint"].get<std::string>().empty()) << checks.dump();
        return {checks[i]["check"], checks[i]["detail"]};
      }
    }
    return {"", ""};
  };

  EXPECT_EQ(first_failure(healthy).first, "");
  auto [check, detail] = first_failure(dead);
  EXPECT_EQ(check, "local_service");
  EXPECT_NE(detail.find("502"), std::string::npos) << detail;

  ASSERT_EQ(Dashboard().Do("DELETE", RecordPath("ok.example.com")).status, 200);
  // The service behind this mapping still answers, but the missing record comes earlier in the
  // order and is named.
  EXPECT_EQ(first_failure(healthy).first, "cname");

  cf_.ClearConnectors(tunnel);
  // The dead mapping now fails twice, at the connectors and at its local service. The connectors
  // come first, so the result changes from local_service to tunnel_connectors.
  std::tie(check, detail) = first_failure(dead);
  EXPECT_EQ(check, "tunnel_connectors");
  EXPECT_NE(detail.find("1033"), std::string::npos) << detail;

  // A zone that cannot be read stops the Cloudflare checks; the local ones still run.
  cf_.InjectFault("GET", "/zones/*", fake::Fault::Refuse(403, 10000, "Authentication error"));
  cf_.ClearRequests();
  const json checks = Diagnose(dead);
  // Position 0 is the zone that cannot be read. Positions 1 to 3 depend on Cloudflare and are
  // null, meaning not known. Position 4 fails because nothing listens on the port, and position 5
  // passes because the mapping is enabled.
  EXPECT_EQ(checks[0]["ok"], false);
  for (int i : {1, 2, 3}) EXPECT_TRUE(checks[i]["ok"].is_null()) << checks.dump();
  EXPECT_EQ(checks[4]["ok"], false);
  EXPECT_EQ(checks[5]["ok"], true);
  // The skipped checks must not even ask: neither the DNS records nor the tunnel endpoints of the
  // account may see a request.
  EXPECT_EQ(cf_.RequestCount("*", "/zones/*/dns_records"), 0);
  EXPECT_EQ(cf_.RequestCount("*", "/accounts/**"), 0);
  cf_.ClearFaults();

  // Parallel diagnoses, and the usual answers for ids that are not mappings.
  std::vector<std::thread> workers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    workers.emplace_back([&] {
      // By now this mapping has neither a CNAME nor a connector. The status is 200 all the same,
      // because a diagnosis that finds faults is still a successful request.
      if (api_.Get("/api/mappings/" + std::to_string(healthy) + "/diagnose").status == 200) ++ok;
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(api_.Get("/api/mappings/999/diagnose").status, 404);
  EXPECT_EQ(api_.Get("/api/mappings/abc/diagnose").status, 400);
  EXPECT_EQ(api_.Post("/api/mappings/" + std::to_string(healthy) + "/diagnose", "").status, 405);
}

TEST_F(InsightTest, HealthHistoryKeepsEveryMappingsChecksAcrossARestart) {
  fake::HttpServer answering([](const fake::HttpExchangeRequest&) {
    return fake::HttpExchangeResponse{.status = 204, .content_type = "text/plain", .body = ""};
  });
  const int64_t up = Create("up.example.com", "http://127.0.0.1:" + std::to_string(answering.port()));
  const int64_t down = Create("down.example.com", "http://127.0.0.1:" + std::to_string(FreePort()));
  // Takes the client as a parameter so that the same checks serve the panel before and after the
  // restart.
  auto history = [&](HttpClient& client, const std::string& query) {
    auto res = client.Get("/api/insight/history" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
    return res.Json();
  };
  CheckedServices(2);
  // Both checked and kept: the overall answer has uptimes and no buckets.
  json all;
  // A check that already shows in the service list may not be in the history yet, so this polls
  // until both mappings have an uptime.
  ASSERT_TRUE(Eventually([&] {
    all = history(api_, "");
    return all["mappings"].size() == 2 && all["mappings"][0]["uptime_24h"].is_number() &&
           all["mappings"][1]["uptime_24h"].is_number();
  })) << all.dump();
  EXPECT_EQ(all["bucket_seconds"], 300);
  for (const auto& m : all["mappings"]) {
    EXPECT_FALSE(m.contains("buckets")) << m.dump();
    // Uptime is a fraction from 0 to 1. One service always answers and the other never does, so
    // the values are exactly 1.0 and 0.0 however many checks have run.
    EXPECT_EQ(m["uptime_24h"], m["mapping_id"] == up ? 1.0 : 0.0) << m.dump();
    // The mappings are new, so both periods cover the same checks.
    EXPECT_EQ(m["uptime_7d"], m["uptime_24h"]) << m.dump();
  }
  const json first = history(api_, "?mapping_id=" + std::to_string(down))["mappings"];
  ASSERT_EQ(first.size(), 1u);
  ASSERT_FALSE(first[0]["buckets"].empty());
  // A copy taken before the restart, to be compared with what the second panel reads from the data
  // directory.
  const json bucket = first[0]["buckets"][0];
  EXPECT_EQ(bucket["state"], "down");
  EXPECT_GE(bucket["down"].get<int>(), 1);
  EXPECT_TRUE(bucket["slowest_ms"].is_number_integer()) << bucket.dump();

  // A restart on the same data keeps what was counted.
  panel_->Stop();
  PanelOptions options;
  options.data_dir = panel_->data_dir();
  // The new process starts with its own environment and needs the fake's address again.
  options.env["QUORV_CF_API_BASE"] = cf_.base_url();
  PanelProcess again(options);
  // api_ still points at the stopped panel, so this logs in to the new one and uses a client of
  // its own.
  HttpClient client = again.client().WithBearer(LoginToken(again.client()));
  const json kept = history(client, "?mapping_id=" + std::to_string(down) + "&hours=168");
  ASSERT_FALSE(kept["mappings"][0]["buckets"].empty()) << kept.dump();
  EXPECT_EQ(kept["mappings"][0]["buckets"][0]["start"], bucket["start"]);
  // At least as many, not exactly as many: the new panel goes on checking and may add to the same
  // 300-second bucket.
  EXPECT_GE(kept["mappings"][0]["buckets"][0]["down"].get<int>(), bucket["down"].get<int>());

  // The limits of hours are tested just outside the range: 168, seven days, was accepted above,
  // while 0 and 169 are refused. A malformed mapping id gives 400, a well-formed but unknown one
  // 404.
  for (auto [query, status] : {std::pair{"?hours=0", 400}, {"?hours=169", 400},
                               {"?mapping_id=x", 400}, {"?mapping_id=999", 404}}) {
    EXPECT_EQ(client.Get(std::string("/api/insight/history") + query).status, status) << query;
  }
}

}  // namespace
}  // namespace qv::testing
