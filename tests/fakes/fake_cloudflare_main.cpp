// The fake Cloudflare API as a process of its own, for tests written outside C++
// (the console's browser tests). It prints "ready <base url>" once it listens,
// then reads one JSON command per line on standard input and answers each with one
// JSON line on standard output: {"ok": true, ...} or {"ok": false, "error": text}.
// It ends when standard input closes, so it never outlives the test that started it.
//
// Commands ("op" and its fields):
//   addAccount {id, name}            addToken {token}
//   addZone {name, account_id, status?, name_servers?}          -> {id}
//   addRecord {zone_id, type, name, content, proxied?}          -> {id}
//   addTunnel {account_id, name}                                -> {id}
//   addConnector {tunnel_id, id?, version?, run_at?, conns?: [{colo_name?, origin_ip?,
//                 is_pending_reconnect?}]}
//   clearConnectors {tunnel_id}
//   setTunnelConfig {tunnel_id, config}
//   addTraffic {zone_id, buckets: [{host, hours_ago, status?, requests, bytes?}]}
//     analytics buckets, each in the hour `hours_ago` whole hours before the current one
//   zones                            -> {zones}
//   records {zone_id}                -> {records}
//   tunnels                          -> {tunnels}
//   ingress {tunnel_id}              -> {ingress}
//   purges {zone_id}                 -> {purges}
//   requests {method, path}          -> {requests: [{method, path, query, body}]}
//   fault {method, path, status?, code?, message?, delay_ms?, times?}
//   clearFaults                      clearRequests
//   connections                      -> {count}: client connections accepted so far
#include <chrono>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/fake_cloudflare.h"

namespace {

using nlohmann::json;
using qv::fake::FakeCloudflare;

json ZoneJson(const qv::fake::FakeZone& z) {
  return {{"id", z.id},
          {"name", z.name},
          {"account_id", z.account_id},
          {"status", z.status},
          {"name_servers", z.name_servers},
          {"development_mode", z.development_mode},
          {"browser_cache_ttl", z.browser_cache_ttl}};
}

json RecordJson(const qv::fake::FakeRecord& r) {
  return {{"id", r.id},           {"zone_id", r.zone_id}, {"type", r.type}, {"name", r.name},
          {"content", r.content}, {"proxied", r.proxied}, {"ttl", r.ttl}};
}

json TunnelJson(const qv::fake::FakeTunnel& t) {
  return {{"id", t.id},
          {"account_id", t.account_id},
          {"name", t.name},
          {"deleted_at", t.deleted_at},
          {"connectors", t.connectors.size()}};
}

std::string Text(const json& cmd, const char* key) {
  auto it = cmd.find(key);
  return it != cmd.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A connector as addConnector describes it; what the command leaves out keeps the fake's
// defaults, and a connector without "conns" holds one edge connection.
qv::fake::FakeConnector ConnectorOf(const json& cmd) {
  qv::fake::FakeConnector connector;
  connector.id = Text(cmd, "id");
  if (auto version = Text(cmd, "version"); !version.empty()) connector.version = version;
  if (auto run_at = Text(cmd, "run_at"); !run_at.empty()) connector.run_at = run_at;
  for (const auto& c : cmd.value("conns", json::array())) {
    qv::fake::FakeEdgeConn conn;
    if (auto colo = Text(c, "colo_name"); !colo.empty()) conn.colo_name = colo;
    if (auto origin = Text(c, "origin_ip"); !origin.empty()) conn.origin_ip = origin;
    conn.is_pending_reconnect = c.value("is_pending_reconnect", false);
    connector.conns.push_back(std::move(conn));
  }
  if (connector.conns.empty()) connector.conns.push_back({});
  return connector;
}

json Run(FakeCloudflare& cf, const json& cmd) {
  const std::string op = Text(cmd, "op");
  json out = {{"ok", true}};
  if (op == "addAccount") {
    cf.AddAccount(Text(cmd, "id"), Text(cmd, "name"));
  } else if (op == "addToken") {
    cf.AddToken(Text(cmd, "token"));
  } else if (op == "addZone") {
    qv::fake::FakeZone zone;
    zone.name = Text(cmd, "name");
    zone.account_id = Text(cmd, "account_id");
    if (cmd.contains("status")) zone.status = Text(cmd, "status");
    if (cmd.contains("name_servers")) {
      zone.name_servers = cmd["name_servers"].get<std::vector<std::string>>();
    }
    out["id"] = cf.AddZone(std::move(zone));
  } else if (op == "addRecord") {
    out["id"] = cf.AddRecord(Text(cmd, "zone_id"), Text(cmd, "type"), Text(cmd, "name"),
                             Text(cmd, "content"), cmd.value("proxied", false));
  } else if (op == "addTunnel") {
    out["id"] = cf.AddTunnel(Text(cmd, "account_id"), Text(cmd, "name"));
  } else if (op == "addConnector") {
    cf.AddConnector(Text(cmd, "tunnel_id"), ConnectorOf(cmd));
  } else if (op == "clearConnectors") {
    cf.ClearConnectors(Text(cmd, "tunnel_id"));
  } else if (op == "setTunnelConfig") {
    cf.SetTunnelConfig(Text(cmd, "tunnel_id"), cmd.value("config", json::object()));
  } else if (op == "addTraffic") {
    const auto hour = std::chrono::floor<std::chrono::hours>(std::chrono::system_clock::now());
    std::vector<qv::fake::FakeTrafficBucket> buckets;
    for (const auto& b : cmd.value("buckets", json::array())) {
      qv::fake::FakeTrafficBucket bucket;
      bucket.host = Text(b, "host");
      bucket.hour = std::chrono::floor<std::chrono::seconds>(
          hour - std::chrono::hours(b.value("hours_ago", 0)));
      bucket.status = b.value("status", 200);
      bucket.requests = b.value("requests", int64_t{0});
      bucket.bytes = b.value("bytes", int64_t{0});
      buckets.push_back(std::move(bucket));
    }
    cf.AddTraffic(Text(cmd, "zone_id"), std::move(buckets));
  } else if (op == "zones") {
    out["zones"] = json::array();
    for (const auto& z : cf.Zones()) out["zones"].push_back(ZoneJson(z));
  } else if (op == "records") {
    out["records"] = json::array();
    for (const auto& r : cf.Records(Text(cmd, "zone_id"))) out["records"].push_back(RecordJson(r));
  } else if (op == "tunnels") {
    out["tunnels"] = json::array();
    for (const auto& t : cf.Tunnels()) out["tunnels"].push_back(TunnelJson(t));
  } else if (op == "ingress") {
    out["ingress"] = cf.TunnelIngress(Text(cmd, "tunnel_id"));
  } else if (op == "purges") {
    out["purges"] = cf.Purges(Text(cmd, "zone_id"));
  } else if (op == "requests") {
    out["requests"] = json::array();
    for (const auto& r : cf.Requests(Text(cmd, "method"), Text(cmd, "path"))) {
      out["requests"].push_back(
          {{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
    }
  } else if (op == "fault") {
    qv::fake::Fault fault;
    if (cmd.contains("status")) {
      fault = qv::fake::Fault::Refuse(cmd.value("status", 400), cmd.value("code", 1000),
                                      Text(cmd, "message"));
    }
    fault.delay = std::chrono::milliseconds(cmd.value("delay_ms", 0));
    fault.times = cmd.value("times", -1);
    cf.InjectFault(Text(cmd, "method"), Text(cmd, "path"), std::move(fault));
  } else if (op == "clearFaults") {
    cf.ClearFaults();
  } else if (op == "accessApps") {
    out["apps"] = cf.AccessApps();
  } else if (op == "accessPolicies") {
    out["policies"] = cf.AccessPolicies();
  } else if (op == "alertPolicies") {
    out["policies"] = cf.AlertPolicies();
  } else if (op == "webhookDestinations") {
    out["webhooks"] = cf.WebhookDestinations();
  } else if (op == "removeAlertPolicy") {
    cf.RemoveAlertPolicy(Text(cmd, "id"));
  } else if (op == "denyPermission") {
    cf.DenyPermission(Text(cmd, "token"), Text(cmd, "permission"));
  } else if (op == "allowPermission") {
    cf.AllowPermission(Text(cmd, "token"), Text(cmd, "permission"));
  } else if (op == "clearRequests") {
    cf.ClearRequests();
  } else if (op == "connections") {
    out["count"] = cf.ConnectionCount();
  } else {
    return {{"ok", false}, {"error", "unknown op: " + op}};
  }
  return out;
}

}  // namespace

int main() {
  FakeCloudflare cf;
  std::cout << "ready " << cf.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    json answer;
    try {
      answer = Run(cf, json::parse(line));
    } catch (const std::exception& e) {  // a malformed command must not end the fake
      answer = {{"ok", false}, {"error", e.what()}};
    }
    std::cout << answer.dump(-1, ' ', false, json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
