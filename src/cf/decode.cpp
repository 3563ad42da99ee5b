#include "cf/decode.h"

#include <string>

namespace qv::cf {
namespace {

using nlohmann::json;

// Objects must be objects; null decodes as the empty object.
void RequireObject(const json& j) {
  if (j.is_object() || j.is_null()) return;
  throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                 &j);
}

template <class T>
void Field(const json& j, const char* key, T& out) {
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  it->get_to(out);
}

}  // namespace

void from_json(const json& j, Account& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
}

void from_json(const json& j, TokenStatus& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "status", out.status);
}

void from_json(const json& j, ZoneAccount& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
}

void from_json(const json& j, Zone& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "status", out.status);
  Field(j, "name_servers", out.name_servers);
  Field(j, "account", out.account);
}

void from_json(const json& j, DNSRecord& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "type", out.type);
  Field(j, "name", out.name);
  Field(j, "content", out.content);
  Field(j, "proxied", out.proxied);
  Field(j, "ttl", out.ttl);
  Field(j, "comment", out.comment);
}

void from_json(const json& j, Tunnel& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "status", out.status);
  Field(j, "account_tag", out.account_tag);
  Field(j, "created_at", out.created_at);
  Field(j, "connections", out.connections);
}

void from_json(const json& j, TunnelEdgeConn& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "is_pending_reconnect", out.is_pending_reconnect);
  Field(j, "colo_name", out.colo_name);
  Field(j, "origin_ip", out.origin_ip);
  Field(j, "opened_at", out.opened_at);
}

void from_json(const json& j, TunnelClient& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "version", out.version);
  Field(j, "arch", out.arch);
  Field(j, "run_at", out.run_at);
  Field(j, "conns", out.conns);
}

void from_json(const json& j, IngressRule& out) {
  RequireObject(j);
  Field(j, "hostname", out.hostname);
  Field(j, "service", out.service);
  Field(j, "path", out.path);
}

void from_json(const json& j, TunnelConfig& out) {
  if (j.is_string()) {
    // Some answers carry the configuration as JSON text instead of an object.
    const auto& text = j.get_ref<const std::string&>();
    if (text.empty()) return;
    from_json(json::parse(text), out);
    return;
  }
  RequireObject(j);
  Field(j, "ingress", out.ingress);
}

void from_json(const json& j, TunnelConfiguration& out) {
  RequireObject(j);
  Field(j, "config", out.config);
  Field(j, "tunnel_id", out.tunnel_id);
  Field(j, "version", out.version);
}

nlohmann::ordered_json RecordBody(const DNSRecord& record) {
  return {{"type", record.type},
          {"name", record.name},
          {"content", record.content},
          {"proxied", record.proxied},
          // The service reads ttl 1 as "automatic" and refuses 0.
          {"ttl", record.ttl == 0 ? 1 : record.ttl}};
}

nlohmann::ordered_json PurgeBody(const PurgeRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (request.purge_everything) body["purge_everything"] = true;
  if (!request.files.empty()) body["files"] = request.files;
  if (!request.prefixes.empty()) body["prefixes"] = request.prefixes;
  if (!request.hosts.empty()) body["hosts"] = request.hosts;
  return body;
}

nlohmann::ordered_json IngressBody(const std::vector<IngressRule>& rules) {
  nlohmann::ordered_json ingress = nlohmann::ordered_json::array();
  for (const IngressRule& rule : rules) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (!rule.hostname.empty()) item["hostname"] = rule.hostname;
    item["service"] = rule.service;
    if (!rule.path.empty()) item["path"] = rule.path;
    ingress.push_back(std::move(item));
  }
  return {{"config", {{"ingress", std::move(ingress)}}}};
}

}  // namespace qv::cf
