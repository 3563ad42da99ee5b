/*
 * Builds one audit entry from a request and its finished answer and appends it to the store.
 * NameBefore runs ahead of the change and its result is handed to Record afterwards. Record reads
 * an id and name from the answer, then lets the path's id and the earlier name override them.
 * RouteKind both picks the table NameBefore looks in and fills the entry's kind. The only state
 * kept between calls is the atomic count of written entries, which spaces out the pruning.
 */
#include "api/audit_trail.h"

#include "api/request_parts.h"
#include "api/request_source.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "store/store.h"

namespace qv::api {

namespace {

// Answers larger than this are not read for a name: none of the changing routes answers
// one that large, and the log must stay cheap.
constexpr size_t kMaxAnswerRead = 64 << 10;

struct Named {
  std::string id;
  std::string name;
};

// The id and name of `object` ("hostname" before "name"); empty parts when absent.
Named NamedIn(const Json& object) {
  Named out;
  if (!object.is_object()) return out;
  if (auto id = object.find("id"); id != object.end()) {
    if (id->is_number_integer()) out.id = std::to_string(id->get<int64_t>());
    if (id->is_string()) out.id = id->get<std::string>();
  }
  // The first key holding a string wins, so an object with both is logged by its hostname.
  for (const char* key : {"hostname", "name"}) {
    auto name = object.find(key);
    if (name != object.end() && name->is_string()) {
      out.name = name->get<std::string>();
      break;
    }
  }
  return out;
}

// The object a successful answer describes: its own id and name, else those of the record
// it carries ({"domain": {...}}). A login's "user" is its actor, not an object.
Named NamedInAnswer(const http::Response& res) {
  // A redirect or error describes no changed object, so its body is not parsed.
  if (res.status >= 300 || res.body.size() > kMaxAnswerRead) return {};
  auto answer = ParseFirstJsonValue(res.body);
  if (!answer || !answer->is_object()) return {};
  Named top = NamedIn(*answer);
  if (!top.id.empty() || !top.name.empty()) return top;
  for (const char* record : {"domain", "mapping", "tunnel"}) {
    auto inner = answer->find(record);
    // The first record present decides, even when it yields neither id nor name.
    if (inner != answer->end()) return NamedIn(*inner);
  }
  return {};
}

std::string Actor(const http::Caller& caller) {
  // A request made with an API token is logged under the token's name alone: a token named ci
  // gives "token:ci", without the user it belongs to.
  return caller.token_name.empty() ? caller.username : "token:" + caller.token_name;
}

}  // namespace

std::string RouteKind(std::string_view route) {
  constexpr std::string_view kApi = "/api/";
  if (!route.starts_with(kApi)) return std::string(route);
  route.remove_prefix(kApi.size());
  // Without a further slash find gives npos and substr takes the rest, so "/api/backup" gives
  // "backup".
  return std::string(route.substr(0, route.find('/')));
}

std::string AuditTrail::NameBefore(const http::Request& req, std::string_view route) {
  const std::string_view id_text = req.PathParam("id");
  if (id_text.empty()) return "";
  const std::string kind = RouteKind(route);
  // Tunnel ids are looked up as text, so this must come before ParseID, whose failure ends the
  // method for the numeric kinds.
  if (kind == "tunnels") {
    auto tunnel = store_.GetTunnel(std::string(id_text));
    return tunnel ? tunnel->name : "";
  }
  auto id = ParseID(id_text);
  if (!id) return "";
  if (kind == "mappings") {
    auto mapping = store_.GetMapping(*id);
    return mapping ? mapping->hostname : "";
  }
  if (kind == "domains") {
    auto domain = store_.GetDomain(*id);
    return domain ? domain->name : "";
  }
  // The kind "alerts" also covers /api/alerts/cloudflare, so the prefix check keeps this lookup to
  // the webhook routes.
  if (kind == "alerts" && route.starts_with("/api/alerts/webhooks/")) {
    auto hook = store_.GetAlertWebhook(*id);
    return hook ? hook->name : "";
  }
  if (kind == "tokens") {
    auto token = store_.GetApiToken(*id);
    return token ? token->name : "";
  }
  return "";
}

void AuditTrail::Record(const http::Request& req, std::string_view route,
                        const http::Response& res, std::string name_before) {
  Named object = NamedInAnswer(res);
  // The path's id wins and does not depend on success: a change to /api/mappings/7 answered with
  // 404 is still logged with object_id "7".
  if (std::string_view id = req.PathParam("id"); !id.empty()) object.id = id;
  // The earlier name wins too, so a rename from a to b is logged under a.
  if (!name_before.empty()) object.name = std::move(name_before);
  const SysSeconds now = clock_();
  store::AuditEntry entry;
  entry.at = FormatTimestamp(now);
  entry.actor = Actor(req.caller);
  entry.address = SourceOf(req, RemotePanelHostname(store_)).address;
  entry.method = req.method;
  entry.route = std::string(route);
  entry.kind = RouteKind(route);
  entry.object_id = std::move(object.id);
  entry.object_name = std::move(object.name);
  entry.status = res.status;
  if (auto written = store_.AppendAudit(entry); !written) {
    Log("audit log: {} {} not recorded: {}", req.method, route, written.error().text());
    return;
  }
  // fetch_add returns the count before this entry, so pruning runs on the 1st, 101st and 201st.
  // Entries that failed to append returned above and are not counted.
  if (written_.fetch_add(1) % kPruneEvery != 0) return;
  if (auto pruned = store_.PruneAuditAsKept(now); !pruned) {
    Log("audit log: pruning failed: {}", pruned.error().text());
  }
}

}  // namespace qv::api
