/*
 * Binds Cloudflare zones to the panel and shows them, keeping a stored copy of each zone's status
 * and name servers. Handlers with an {id} start at DomainFromPath, which has already answered when
 * it returns nothing, so they just return. Bind, Refresh and Detail ask Cloudflare and write what
 * they learn back through UpsertDomain. Bind and Refresh fail without a Cloudflare client, while
 * Detail falls back to the stored values.
 */
#include "api/domain_endpoints.h"

#include "api/cf_json.h"
#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "http/query.h"
#include "publish/domain_lookup.h"
#include "publish/publisher.h"
#include "store/record_text.h"

namespace qv::api {

namespace {

// The order matters: an active zone gets the active hint even when name servers are known, and the
// last hint is left for a zone that is neither active nor has a name server to show.
std::string dnsHint(std::string_view status, const std::vector<std::string>& name_servers) {
  if (status == "active") return msg::kZoneActiveHint;
  if (!name_servers.empty()) return msg::kZoneNameserversHint;
  return msg::kZoneCheckNameserversHint;
}

// "HTTPS://Example.com/path " -> "example.com".
std::string NormaliseDomainName(std::string_view input) {
  // Lower-casing comes first because the prefixes below are compared in lower case.
  std::string name = TrimSpace(ToLower(input));
  auto strip_prefix = [&](std::string_view prefix) {
    if (name.rfind(prefix, 0) == 0) name.erase(0, prefix.size());
  };
  strip_prefix("http://");
  strip_prefix("https://");
  if (!name.empty() && name.back() == '/') name.pop_back();
  if (size_t slash = name.find('/'); slash != std::string::npos) name.resize(slash);
  return name;
}

// Text that doesn't parse counts as no name servers, which is enough for dnsHint, as it only asks
// whether there are any.
std::vector<std::string> StoredNameServers(const store::Domain& d) {
  return store::ParseNameServers(d.name_servers).value_or(std::vector<std::string>{});
}

// Unlike StoredNameServers, this keeps a list that doesn't parse (nullopt) apart from one that is
// empty, so the answer can show the difference.
std::optional<std::vector<std::string>> StoredNameServerList(const store::Domain& d) {
  auto list = store::ParseNameServers(d.name_servers);
  return list ? std::optional(std::move(*list)) : std::nullopt;
}

JsonObject DomainView(const store::Domain& d) {
  // The record's keys and one more make a view built for this answer, so the keys go
  // in byte order rather than in the record's.
  JsonObject view;
  store::AddRecordFields(view, d).Add("name_servers_list", StoredNameServerList(d));
  return view;
}

// The domain named by the path's {id}; nullopt after answering 400, 404 or 500.
std::optional<store::Domain> DomainFromPath(store::Store& store, const http::Request& req,
                                            http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return std::nullopt;
  auto domain = store.GetDomain(*id);
  if (domain) return std::move(*domain);
  AnswerLookupFailure(res, domain.error(), msg::kDomainNotFound);
  return std::nullopt;
}

}  // namespace

void DomainEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/domains", this, &DomainEndpoints::List);
  routes.LoggedIn("POST", "/api/domains", this, &DomainEndpoints::Bind);
  routes.LoggedIn("GET", "/api/domains/lookup", this, &DomainEndpoints::LookUp);
  routes.LoggedIn("GET", "/api/domains/{id}", this, &DomainEndpoints::Detail);
  routes.LoggedIn("DELETE", "/api/domains/{id}", this, &DomainEndpoints::Unbind);
  routes.LoggedIn("POST", "/api/domains/{id}/refresh", this, &DomainEndpoints::Refresh);
}

void DomainEndpoints::List(http::Request&, http::Response& res) {
  auto domains = store_.ListDomains();
  if (!domains) return WriteError(res, domains.error());
  JsonArray list;
  for (const auto& d : *domains) list.Add(DomainView(d));
  http::WriteJSONText(res, 200, std::move(list).Encode());
}

void DomainEndpoints::LookUp(http::Request& req, http::Response& res) {
  const std::string input = http::QueryParam(req.raw_query, "name").value_or("");
  // A missing name and a blank one get the same 400; the lookup itself receives the text
  // untrimmed.
  if (TrimSpace(input).empty()) return http::WriteErr(res, 400, msg::kDomainNameRequired);
  auto lookup = publish::LookUpDomain(store_, input);
  if (!lookup) return WriteError(res, lookup.error());
  http::WriteJSON(res, 200, publish::ToJson(*lookup));
}

void DomainEndpoints::Bind(http::Request& req, http::Response& res) {
  std::string input;
  if (!http::DecodeJSON(req, {{"name", &input}}))
    return http::WriteErr(res, 400, http::kInvalidRequest);
  const std::string name = NormaliseDomainName(input);
  if (name.empty()) return http::WriteErr(res, 400, msg::kDomainNameRequired);
  auto client = publish::CloudflareClient(store_);
  // The 400 applies to errors of no kind, which would otherwise become 500; typed errors keep
  // their own status.
  if (!client) return WriteError(res, client.error(), 400);
  bool created = false;
  auto zone = client->FindZoneByName(name);
  if (!zone) {
    zone = client->CreateZone(name);
    if (!zone) {
      return http::WriteErr(res, 400, FillMessage(msg::kZoneCreateFailed, {zone.error().text()}));
    }
    created = true;
  }
  // The zone's own name and id are stored, not the text that was typed. The id of 0 is a
  // placeholder; the row's real id comes back from the call and is used to read the row again.
  auto id = store_.UpsertDomain(
      {0, zone->name, zone->id, zone->status, store::NameServersJSON(zone->name_servers), ""});
  if (!id) return WriteError(res, id.error());
  auto stored = store_.GetDomain(*id);
  std::string hint = dnsHint(zone->status, zone->name_servers);
  // The hint for a new zone wraps the ordinary one, so the name server advice is still part of it.
  if (created) hint = FillMessage(msg::kZoneCreatedHint, {hint});
  // The binding is already stored here, so a failed read back shows "domain" as null instead of
  // failing the request.
  http::WriteJSON(res, 200,
                  JsonObject()
                      .AddEncoded("domain", stored ? store::RecordText(*stored) : "null")
                      .Add("name_servers_list", NameServerList(zone->name_servers))
                      .Add("created", created)
                      .Add("hint", hint));
}

// Looking the domain up first turns an unknown id into a 404. No Cloudflare client is involved, so
// a binding can be dropped even when none can be made.
void DomainEndpoints::Unbind(http::Request& req, http::Response& res) {
  auto domain = DomainFromPath(store_, req, res);
  if (!domain) return;
  if (auto deleted = store_.DeleteDomain(domain->id); !deleted) {
    return WriteError(res, deleted.error());
  }
  http::WriteOK(res);
}

void DomainEndpoints::Refresh(http::Request& req, http::Response& res) {
  auto found = DomainFromPath(store_, req, res);
  if (!found) return;
  const store::Domain& domain = *found;
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  // Unlike in Detail, a zone that can't be read ends the request, and the stored row keeps its
  // previous values.
  auto zone = client->GetZone(domain.zone_id);
  if (!zone) return WriteError(res, zone.error(), 400);
  (void)store_.UpsertDomain(
      {0, zone->name, zone->id, zone->status, store::NameServersJSON(zone->name_servers), ""});
  auto records = client->ListDNS(zone->id);
  JsonObject answer;
  answer.Add("status", zone->status)
      .Add("name_servers_list", NameServerList(zone->name_servers))
      .Add("hint", dnsHint(zone->status, zone->name_servers));
  // Null means the records could not be read; a zone without records gives an empty list. Either
  // way the status and name servers are still answered.
  if (records) {
    answer.Add("dns_records", ToJsonList(*records));
  } else {
    answer.AddNull("dns_records");
  }
  http::WriteJSON(res, 200, std::move(answer));
}

void DomainEndpoints::Detail(http::Request& req, http::Response& res) {
  auto found = DomainFromPath(store_, req, res);
  if (!found) return;
  const store::Domain& domain = *found;
  // The detail never fails: without Cloudflare it shows what the store knows.
  std::string status = domain.status;
  // These start from the stored row and are replaced together once the zone has been read, so
  // status, list and hint always come from the same source.
  std::vector<std::string> name_servers = StoredNameServers(domain);
  std::optional<std::vector<std::string>> name_server_list = StoredNameServerList(domain);
  std::optional<JsonArray> records;
  if (auto client = publish::CloudflareClient(store_)) {
    if (auto zone = client->GetZone(domain.zone_id)) {
      status = zone->status;
      name_servers = zone->name_servers;
      name_server_list = NameServerList(zone->name_servers);
      (void)store_.UpsertDomain({0, domain.name, domain.zone_id, zone->status,
                                 store::NameServersJSON(zone->name_servers), ""});
    }
    // Tried even when the zone could not be read, since it needs only the stored zone id. On
    // failure the records stay nullopt.
    if (auto listed = client->ListDNS(domain.zone_id)) records = ToJsonList(*listed);
  }
  // Built by hand rather than with DomainView, because `domain` was read before the update above
  // and may hold an older status and older name servers.
  JsonObject view;
  view.Add("id", domain.id)
      .Add("name", domain.name)
      .Add("zone_id", domain.zone_id)
      .Add("status", status)
      .Add("name_servers_list", name_server_list)
      .Add("created_at", domain.created_at);
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("domain", std::move(view))
                      .Add("dns_records", records)
                      .Add("hint", dnsHint(status, name_servers)));
}

}  // namespace qv::api
