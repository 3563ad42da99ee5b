/*
 * Turns HTTP requests about mappings into calls on the store, the publisher and the insight side,
 * and writes their results back as JSON. Handlers for a single mapping start by loading its row
 * through one helper that has already answered when it returns nothing, so they simply return.
 * Creating and editing finish their own checks before handing a whole record to the publisher, and
 * answer with the record it gives back, not the one they sent. The list goes through a cache that
 * the handlers share; the other reads go to the store on each request.
 */
#include "api/mapping_endpoints.h"

#include "api/error_status.h"
#include "api/insight_gathering.h"
#include "api/mapping_list_cache.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "cf/ids.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/conditional.h"
#include "http/json_answer.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "publish/service_address.h"
#include "store/record_text.h"

namespace qv::api {

namespace {

// The mapping named by the path's {id}; nullopt after answering 400, 404 or 500.
std::optional<store::Mapping> MappingFromPath(store::Store& store, const http::Request& req,
                                              http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return std::nullopt;
  auto mapping = store.GetMapping(*id);
  if (mapping) return std::move(*mapping);
  AnswerLookupFailure(res, mapping.error(), msg::kMappingNotFound);
  return std::nullopt;
}

}  // namespace

MappingEndpoints::MappingEndpoints(store::Store& store, publish::Publisher& publisher,
                                   InsightGathering& insight)
    : store_(store),
      publisher_(publisher),
      insight_(insight),
      list_(std::make_unique<MappingListCache>(store)) {}

// Defined here, where MappingListCache is a complete type: the header only declares it, and the
// unique_ptr needs the full type to delete it.
MappingEndpoints::~MappingEndpoints() = default;

void MappingEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/mappings", this, &MappingEndpoints::List);
  routes.LoggedIn("POST", "/api/mappings", this, &MappingEndpoints::Create);
  routes.LoggedIn("GET", "/api/mappings/{id}", this, &MappingEndpoints::Show);
  routes.LoggedIn("PUT", "/api/mappings/{id}", this, &MappingEndpoints::Edit);
  // POST on an existing mapping is the same partial edit as PUT, so a change to Edit reaches both
  // methods.
  routes.LoggedIn("POST", "/api/mappings/{id}", this, &MappingEndpoints::Edit);
  routes.LoggedIn("DELETE", "/api/mappings/{id}", this, &MappingEndpoints::Delete);
  routes.LoggedIn("POST", "/api/mappings/{id}/purge", this, &MappingEndpoints::Purge);
  routes.LoggedIn("GET", "/api/mappings/{id}/diagnose", this, &MappingEndpoints::Diagnose);
}

void MappingEndpoints::List(http::Request& req, http::Response& res) {
  auto list = list_->Get();
  if (!list) return WriteError(res, list.error());
  // The reference stays valid without a lock because `list` shares ownership of the answer: a
  // rebuild by another request replaces the cache's pointer, not this text.
  const MappingListCache::Answer& answer = **list;
  // The tag is set before the comparison so that a 304 carries it as well as a 200. It is empty
  // when the digest failed, and then the header is left out.
  if (!answer.etag.empty()) res.Set("ETag", answer.etag);
  // The console polls with the tag it holds: an unchanged list costs no body.
  if (http::NoneMatchHits(req.Header("If-None-Match"), answer.etag)) {
    res.status = 304;
    return;
  }
  std::string body;
  body.reserve(answer.text.size() + 1);  // room for the newline the answer ends with
  body = answer.text;
  http::WriteJSONText(res, 200, std::move(body));
}

void MappingEndpoints::Create(http::Request& req, http::Response& res) {
  std::string hostname, service, tunnel_id;
  // Optional, so that a flag left out can be told from an explicit false: {"enabled": false}
  // stores a disabled mapping, while a body without the field stores an enabled one.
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
  if (TrimSpace(hostname).empty() || TrimSpace(service).empty()) {
    return http::WriteErr(res, 400, msg::kHostnameAndServiceRequired);
  }
  // Both are checked before anything is written here or at Cloudflare.
  auto checked_hostname = publish::CheckHostname(hostname);
  if (!checked_hostname) return WriteError(res, checked_hostname.error(), 400);
  // From here on the checked form replaces what was sent, so the domain check, the duplicate
  // lookup and the stored row all use the same spelling.
  hostname = std::move(*checked_hostname);
  auto checked_service = publish::CheckServiceAddress(service);
  if (!checked_service) return WriteError(res, checked_service.error(), 400);
  // An explicit tunnel goes into Cloudflare request paths; empty means the local one.
  tunnel_id = TrimSpace(tunnel_id);
  if (!tunnel_id.empty() && !cf::IsTunnelID(tunnel_id)) {
    return http::WriteErr(res, 400, cf::kBadTunnelID);
  }
  // A body without domain_id passes 0 here. The id stored below is the one this call returns, not
  // the one that was sent.
  auto bound = publisher_.RequireBoundDomain(domain_id, hostname);
  if (!bound) return WriteError(res, bound.error(), 400);
  if (store_.GetMappingByHostname(hostname)) {
    return http::WriteErr(res, 409, FillMessage(msg::kHostnameAlreadyMapped, {hostname}));
  }
  store::Mapping m;
  m.hostname = hostname;
  m.service = std::move(*checked_service);
  m.enabled = enabled.value_or(true);
  m.proxied = proxied.value_or(true);
  m.domain_id = *bound;
  m.tunnel_id = tunnel_id;
  // The kind is fixed here and not read from the body, so a request cannot create a mapping of the
  // remote panel's kind.
  m.kind = store::kKindMapping;
  auto stored = publisher_.Create(std::move(m));
  if (!stored) return WriteError(res, stored.error(), 400);
  http::WriteJSONText(res, 200, store::RecordText(*stored));
}

void MappingEndpoints::Show(http::Request& req, http::Response& res) {
  if (auto mapping = MappingFromPath(store_, req, res)) {
    http::WriteJSONText(res, 200, store::RecordText(*mapping));
  }
}

void MappingEndpoints::Delete(http::Request& req, http::Response& res) {
  auto mapping = MappingFromPath(store_, req, res);
  if (!mapping) return;
  if (auto deleted = publisher_.Delete(*mapping); !deleted) {
    return WriteError(res, deleted.error(), 400);
  }
  http::WriteOK(res);
}

void MappingEndpoints::Diagnose(http::Request& req, http::Response& res) {
  if (auto mapping = MappingFromPath(store_, req, res)) {
    http::WriteJSON(res, 200, insight_.Diagnose(*mapping));
  }
}

// Edits a copy of the stored row, so whatever the body leaves out goes back to the publisher
// unchanged. A blank hostname or service counts as left out, not as a request to clear it. The
// tunnel is not among the decoded fields, so the mapping keeps the one it has.
void MappingEndpoints::Edit(http::Request& req, http::Response& res) {
  auto found = MappingFromPath(store_, req, res);
  if (!found) return;
  store::Mapping m = std::move(*found);
  std::string hostname, service;
  std::optional<bool> enabled, proxied;
  std::optional<int64_t> domain_id;
  if (!http::DecodeJSON(req, {{"hostname", &hostname},
                              {"service", &service},
                              {"enabled", &enabled},
                              {"proxied", &proxied},
                              {"domain_id", &domain_id}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Kept because m.hostname may be overwritten just below, and the duplicate check needs to know
  // whether it really changed.
  const std::string former_hostname = m.hostname;
  // A field left out keeps its stored value, which is not checked again.
  if (!TrimSpace(hostname).empty()) {
    auto checked = publish::CheckHostname(hostname);
    if (!checked) return WriteError(res, checked.error(), 400);
    m.hostname = std::move(*checked);
  }
  if (!TrimSpace(service).empty()) {
    auto checked = publish::CheckServiceAddress(service);
    if (!checked) return WriteError(res, checked.error(), 400);
    m.service = std::move(*checked);
  }
  if (enabled) m.enabled = *enabled;
  if (proxied) m.proxied = *proxied;
  if (domain_id) m.domain_id = *domain_id;
  // An empty optional does not equal false, so this refuses an explicit "proxied": false and lets
  // an edit that omits the field through. It runs before Update, so a refused edit publishes
  // nothing.
  if (proxied == false && m.kind == store::kKindPanelRemote) {
    return http::WriteErr(res, 400, msg::kRemotePanelNeedsProxy);
  }
  // Compared after the check has rewritten the hostname, so sending the current name again costs
  // no lookup. The id comparison keeps a mapping from conflicting with its own row.
  if (m.hostname != former_hostname) {
    if (auto other = store_.GetMappingByHostname(m.hostname); other && other->id != m.id) {
      return http::WriteErr(res, 409, FillMessage(msg::kHostnameUsedByOtherMapping, {m.hostname}));
    }
  }
  auto stored = publisher_.Update(std::move(m));
  if (!stored) return WriteError(res, stored.error(), 400);
  http::WriteJSONText(res, 200, store::RecordText(*stored));
}

// Needs both a Cloudflare client and the zone of the hostname before it can purge; a failure of
// either ends the request with nothing purged.
void MappingEndpoints::Purge(http::Request& req, http::Response& res) {
  auto mapping = MappingFromPath(store_, req, res);
  if (!mapping) return;
  const store::Mapping& m = *mapping;
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  auto zone = publisher_.ZoneIDForHostname(m.hostname);
  if (!zone) return WriteError(res, zone.error(), 400);
  cf::PurgeRequest by_host;
  by_host.hosts = {m.hostname};
  auto first = client->PurgeCache(*zone, by_host);
  if (!first) {
    // Some plans refuse purging by host; purging the site's root URL still helps.
    cf::PurgeRequest by_url;
    by_url.files = {"https://" + m.hostname + "/"};
    if (!client->PurgeCache(*zone, by_url)) return WriteError(res, first.error(), 400);
  }
  http::WriteOK(res);
}

}  // namespace qv::api
