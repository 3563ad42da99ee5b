/*
 * Shows and saves the cache settings of Cloudflare zones and purges their caches on request. Save
 * and Purge take the same path: decode the body, check the zone id, build a client from the store,
 * then talk to Cloudflare. The first step that fails writes the answer and ends the request, so a
 * malformed id never reaches Cloudflare. Show creates no client and works from the stored records
 * and the preset list.
 */
#include "api/cache_endpoints.h"

#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "cf/ids.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "publish/cache_settings.h"
#include "publish/publisher.h"
#include "publish/purge_scope.h"
#include "store/record_text.h"

namespace qv::api {

namespace {

JsonArray PresetList() {
  JsonArray list;
  for (const auto& p : publish::CachePresets()) {
    list.Add(JsonObject()
                 .Add("id", p.id)
                 .Add("label", p.label)
                 .Add("edge_ttl_hours", p.edge_ttl_hours)
                 .Add("browser_ttl", p.browser_ttl));
  }
  return list;
}

}  // namespace

void CacheEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/cache", this, &CacheEndpoints::Show);
  routes.LoggedIn("PUT", "/api/cache", this, &CacheEndpoints::Save);
  routes.LoggedIn("POST", "/api/cache", this, &CacheEndpoints::Save);
  routes.LoggedIn("POST", "/api/cache/purge", this, &CacheEndpoints::Purge);
}

void CacheEndpoints::Show(http::Request&, http::Response& res) {
  auto settings = store_.ListCacheSettings();
  if (!settings) return WriteError(res, settings.error());
  JsonArray stored;
  for (const auto& c : *settings) stored.AddEncoded(store::RecordText(c));
  // A failed domain read does not fail the page, unlike a failed settings read above. The member
  // then stays null, which a client can tell apart from the empty array of a store without
  // domains.
  std::string domains = "null";
  if (auto listed = store_.ListDomains()) {
    JsonArray list;
    for (const auto& d : *listed) list.AddEncoded(store::RecordText(d));
    domains = std::move(list).Encode();
  }
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("settings", std::move(stored))
                      .AddEncoded("domains", std::move(domains))
                      .Add("presets", PresetList()));
}

void CacheEndpoints::Save(http::Request& req, http::Response& res) {
  store::CacheSettings c;
  if (!http::DecodeJSON(req, {{"zone_id", &c.zone_id},
                              {"domain_name", &c.domain_name},
                              {"mode", &c.mode},
                              {"edge_ttl_hours", &c.edge_ttl_hours},
                              {"dev_mode", &c.dev_mode}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // An empty id is caught before the form check so that a forgotten zone gets its own message
  // rather than the one for a malformed id.
  if (c.zone_id.empty()) return http::WriteErr(res, 400, msg::kZoneRequired);
  if (!cf::IsHexID(c.zone_id)) return http::WriteErr(res, 400, cf::kBadZoneID);
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  // There are three outcomes: an error ends the request, a non-empty text means saved with a
  // reservation, and an empty text means saved in full.
  auto warning = publish::SaveCacheSettings(store_, *client, c);
  if (!warning) return WriteError(res, warning.error());
  JsonObject answer;
  answer.Add("ok", true).AddEncoded("settings", store::RecordText(c));
  // The save stands, but the console must say that the TTL did not take effect.
  if (!warning->empty()) answer.Add("warning", *warning);
  http::WriteJSON(res, 200, std::move(answer));
}

void CacheEndpoints::Purge(http::Request& req, http::Response& res) {
  std::string zone_id;
  bool everything = false;
  std::vector<std::string> urls, hosts;
  if (!http::DecodeJSON(req, {{"zone_id", &zone_id},
                              {"everything", &everything},
                              {"urls", &urls},
                              {"hosts", &hosts}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  if (zone_id.empty()) return http::WriteErr(res, 400, msg::kZoneRequired);
  if (!cf::IsHexID(zone_id)) return http::WriteErr(res, 400, cf::kBadZoneID);
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  cf::PurgeRequest purge;
  // Just one kind of target is used, in this order: everything, URLs, hosts. A body with
  // "everything" true and two URLs purges the whole zone and ignores the URLs; one with both URLs
  // and hosts ignores the hosts.
  if (everything) {
    purge.purge_everything = true;
  } else if (!urls.empty()) {
    for (const auto& url : urls) {
      if (std::string trimmed = TrimSpace(url); !trimmed.empty()) purge.files.push_back(trimmed);
    }
  } else if (!hosts.empty()) {
    // Hosts are passed on as given, while the URLs above are trimmed first.
    purge.hosts = std::move(hosts);
  } else {
    // Reached when "everything" is false and both lists are empty, which is also what a body
    // naming only the zone gives.
    return http::WriteErr(res, 400, msg::kPurgeTargetMissing);
  }
  // A full purge names no URL or host, so there is nothing to compare with the zone and the name
  // lookup is skipped.
  if (!purge.purge_everything) {
    // Cloudflare takes a URL of another site and purges nothing: the operator would
    // believe a cache was cleared that was not.
    auto zone_name = publish::ZoneName(store_, *client, zone_id);
    if (!zone_name) return WriteError(res, zone_name.error(), 400);
    // Both lists are passed although one of them is empty, since the branches above fill files or
    // hosts, not both. A refusal here ends the request before the purge is sent.
    auto in_zone = publish::CheckPurgeScope(*zone_name, purge.files, purge.hosts);
    if (!in_zone) return WriteError(res, in_zone.error(), 400);
  }
  // Cloudflare's own error text is filled into the message, so the operator sees why the purge was
  // turned down.
  if (auto purged = client->PurgeCache(zone_id, purge); !purged) {
    return http::WriteErr(res, 400, FillMessage(msg::kPurgeFailed, {purged.error().text()}));
  }
  http::WriteOK(res);
}

}  // namespace qv::api
