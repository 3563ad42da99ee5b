// Mappings: list, create, read, edit, delete and purge one hostname's cache.
#include <fmt/core.h>

#include "api/names.h"
#include "api/request_parts.h"
#include "api/server.h"
#include "cf/ids.h"
#include "core/text.h"
#include "http/json_answer.h"

namespace qv::api {

namespace {

// A service without a scheme is an http address.
std::string CompleteService(std::string service) {
  if (service.find("://") == std::string::npos) service = "http://" + service;
  return service;
}

}  // namespace

// Serves the collection path for two methods: GET answers with the cached list, POST creates a
// mapping, and others are refused before the body is read.
void Server::handleMappings(Request& req, Response& res) {
  if (req.method == "GET") {
    auto list = mapping_list_.Get();
    if (!list) return http::WriteErr(res, 500, list.error().text());
    std::string body;
    body.reserve((*list)->size() + 1);  // room for the newline the answer ends with
    // The copy belongs to this request and can be moved into the response without touching the
    // cached text.
    body = **list;
    return http::WriteJSONText(res, 200, std::move(body));
  }
  if (req.method != "POST") return MethodNotAllowed(res);
  std::string hostname, service, tunnel_id;
  std::optional<bool> enabled, proxied;
  int64_t domain_id = 0;
  if (!http::DecodeJSON(req, {{"hostname", &hostname},
                              {"service", &service},
                              {"enabled", &enabled},
                              {"proxied", &proxied},
                              {"domain_id", &domain_id},
                              {"tunnel_id", &tunnel_id}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Trimmed and lowercased before any lookup, so " App.Example.com" is checked and stored as
  // "app.example.com".
  hostname = ToLower(TrimSpace(hostname));
  service = TrimSpace(service);
  if (hostname.empty() || service.empty()) {
    return http::WriteErr(res, 400, "主机名和服务地址不能为空");
  }
  // An explicit tunnel goes into Cloudflare request paths; empty means the local one.
  tunnel_id = TrimSpace(tunnel_id);
  if (!tunnel_id.empty() && !cf::IsTunnelID(tunnel_id)) {
    return http::WriteErr(res, 400, cf::kBadTunnelID);
  }
  // Gives the domain id to store. The request's own domain_id is only an input and stays 0 when
  // left out.
  auto bound = requireBoundDomain(domain_id, hostname);
  if (!bound) return http::WriteErr(res, 400, bound.error().text());
  if (store_.GetMappingByHostname(hostname)) {
    return http::WriteErr(res, 409, fmt::format("主机名 {} 已存在，请勿重复添加", hostname));
  }
  store::Mapping m;
  m.hostname = hostname;
  m.service = CompleteService(service);
  // Left-out switches mean on: a body with just a hostname and a service creates an enabled,
  // proxied mapping.
  m.enabled = enabled.value_or(true);
  m.proxied = proxied.value_or(true);
  m.domain_id = *bound;
  m.tunnel_id = tunnel_id;
  m.kind = store::kKindMapping;
  auto stored = createMappingAndSync(std::move(m));
  if (!stored) {
    // Creation can report a duplicate itself even though the lookup above found none; it gets the
    // same 409 as that lookup, and other failures get 400.
    return http::WriteErr(res, stored.error().Is(ErrorKind::kDuplicate) ? 409 : 400,
                          stored.error().text());
  }
  http::WriteJSON(res, 200, store::ToJson(*stored));
}

// Routes by hand what follows /api/mappings/: the first segment is the id, an optional second one
// the action. The mapping is loaded before the action or method is looked at, so an unknown id is
// answered with 404 whatever was asked of it.
void Server::handleMappingSub(Request& req, Response& res) {
  const auto parts = SubPathSegments(req.path, "/api/mappings/");
  auto id = ParseID(parts[0]);
  if (!id) return http::WriteErr(res, 400, "无效 ID");
  auto mapping = store_.GetMapping(*id);
  if (!mapping) {
    if (mapping.error().Is(ErrorKind::kNotFound)) return http::WriteErr(res, 404, "映射不存在");
    return http::WriteErr(res, 500, mapping.error().text());
  }
  if (parts.size() >= 2) {
    if (parts[1] == "diagnose" && req.method == "GET") return handleMappingDiagnose(res, *mapping);
    // Only POST purge gets past this line. A known action with the wrong method is answered 404,
    // not as a method error.
    if (parts[1] != "purge" || req.method != "POST") return http::WriteErr(res, 404, "not found");
    return handleMappingPurge(res, *mapping);
  }
  if (req.method == "GET") return http::WriteJSON(res, 200, store::ToJson(*mapping));
  // The mapping is passed by value, so the edit works on its own copy until it is saved.
  if (req.method == "PUT" || req.method == "POST") return handleMappingEdit(req, res, *mapping);
  if (req.method == "DELETE") {
    if (auto deleted = deleteMappingAndSync(*mapping); !deleted) {
      return http::WriteErr(res, 400, deleted.error().text());
    }
    return http::WriteJSON(res, 200, Json{{"ok", true}});
  }
  MethodNotAllowed(res);
}

// Starts from the stored mapping and overwrites the fields the body gave; the result goes to
// upsertMappingAndSync only after the proxy and hostname checks pass.
void Server::handleMappingEdit(Request& req, Response& res, store::Mapping m) {
  std::string hostname, service;
  std::optional<bool> enabled, proxied;
  // Optional so that an absent domain keeps the stored id instead of resetting it to 0.
  std::optional<int64_t> domain_id;
  if (!http::DecodeJSON(req, {{"hostname", &hostname},
                              {"service", &service},
                              {"enabled", &enabled},
                              {"proxied", &proxied},
                              {"domain_id", &domain_id}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  const std::string former_hostname = m.hostname;
  if (!hostname.empty()) m.hostname = ToLower(TrimSpace(hostname));
  if (!service.empty()) m.service = CompleteService(TrimSpace(service));
  if (enabled) m.enabled = *enabled;
  if (proxied) m.proxied = *proxied;
  if (domain_id) m.domain_id = *domain_id;
  // Compares the request's value, not the stored one: a body without proxied passes for a remote
  // panel.
  if (proxied == false && m.kind == store::kKindPanelRemote) {
    return http::WriteErr(res, 400, "远程面板映射必须开启云端代理");
  }
  // An unchanged hostname skips the lookup. "App.example.com" sent for a stored "app.example.com"
  // counts as unchanged, since it was lowercased above.
  if (m.hostname != former_hostname) {
    if (auto other = store_.GetMappingByHostname(m.hostname); other && other->id != m.id) {
      return http::WriteErr(res, 409, fmt::format("主机名 {} 已被其他映射占用", m.hostname));
    }
  }
  auto stored = upsertMappingAndSync(std::move(m));
  if (!stored) return http::WriteErr(res, 400, stored.error().text());
  http::WriteJSON(res, 200, store::ToJson(*stored));
}

// Client and zone must both be found before anything is sent. One successful purge, by host or by
// URL, is enough for the ok answer.
void Server::handleMappingPurge(Response& res, const store::Mapping& m) {
  auto client = cfClient();
  if (!client) return http::WriteErr(res, 400, client.error().text());
  auto zone = zoneIDForHostname(m.hostname);
  if (!zone) return http::WriteErr(res, 400, zone.error().text());
  cf::PurgeRequest by_host;
  by_host.hosts = {m.hostname};
  auto first = client->PurgeCache(*zone, by_host);
  if (!first) {
    // Some plans refuse purging by host; purging the site's root URL still helps.
    cf::PurgeRequest by_url;
    by_url.files = {"https://" + m.hostname + "/"};
    // Reports the error of the purge by host, even though the purge by URL failed last.
    if (!client->PurgeCache(*zone, by_url)) return http::WriteErr(res, 400, first.error().text());
  }
  http::WriteJSON(res, 200, Json{{"ok", true}});
}

}  // namespace qv::api
