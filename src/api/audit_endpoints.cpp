/*
 * Answers one page of the audit log, chosen by the query string. List turns the parameters into a
 * single store query and refuses a bad time, outcome or page number with 400 before the store is
 * read. The helpers keep an absent parameter apart from an invalid one: leaving a filter out is
 * fine, mistyping it is an error. The page, the kinds and the actors come from three reads, and if
 * one fails the whole answer is a 500.
 */
#include "api/audit_endpoints.h"

#include <cstdint>
#include <optional>

#include "api/request_parts.h"
#include "api/routes.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "http/query.h"
#include "store/store.h"

namespace qv::api {

namespace {

// The query's `name` as a stored timestamp: "" when absent or empty, nullopt when it is no
// RFC 3339 time (any offset is turned into the stored UTC form, so text order is time
// order).
std::optional<std::string> TimeParam(const http::Request& req, std::string_view name) {
  auto text = http::QueryParam(req.raw_query, name);
  if (!text || text->empty()) return std::string();
  // Parsed and written out again because the query compares stored text: 10:00 at offset -02:00
  // becomes 12:00 UTC.
  auto time = ParseTimestamp(*text);
  if (!time) return std::nullopt;
  return FormatTimestamp(*time);
}

// The query's `name` as a count of at least `min`: `fallback` when absent or empty,
// nullopt when it is no such number.
std::optional<int64_t> CountParam(const http::Request& req, std::string_view name, int64_t min,
                                  int64_t max, int64_t fallback) {
  auto text = http::QueryParam(req.raw_query, name);
  if (!text || text->empty()) return fallback;
  auto value = ParseID(*text);
  // Out of range is refused, not clamped: with limits 1 to 200, both 0 and 201 give nullopt, and
  // the caller answers 400.
  if (!value || *value < min || *value > max) return std::nullopt;
  return value;
}

JsonObject EntryView(const store::AuditEntry& e) {
  JsonObject view = JsonObject::InAddedOrder();
  // "ok" is derived from the status and not stored: 302 counts as ok, 404 does not.
  view.Add("id", e.id)
      .Add("at", e.at)
      .Add("actor", e.actor)
      .Add("address", e.address)
      .Add("method", e.method)
      .Add("route", e.route)
      .Add("kind", e.kind)
      .Add("object_id", e.object_id)
      .Add("object_name", e.object_name)
      .Add("status", e.status)
      .Add("ok", e.status < 400);
  return view;
}

}  // namespace

void AuditEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/audit", this, &AuditEndpoints::List);
}

void AuditEndpoints::List(http::Request& req, http::Response& res) {
  store::AuditQuery query;
  query.kind = http::QueryParam(req.raw_query, "kind").value_or("");
  query.actor = http::QueryParam(req.raw_query, "actor").value_or("");
  auto from = TimeParam(req, "from");
  auto to = TimeParam(req, "to");
  // An absent bound arrives as an empty string inside the optional, so this test catches malformed
  // times only.
  if (!from || !to) return http::WriteErr(res, 400, msg::kAuditTimeInvalid);
  query.from = *from;
  query.to = *to;
  const std::string outcome = http::QueryParam(req.raw_query, "outcome").value_or("");
  if (outcome == "ok" || outcome == "failed") {
    // "ok" sets true and "failed" sets false; with no outcome given, the field keeps the query's
    // default.
    query.succeeded = outcome == "ok";
  } else if (!outcome.empty()) {
    return http::WriteErr(res, 400, msg::kAuditOutcomeInvalid);
  }
  auto offset = CountParam(req, "offset", 0, INT64_MAX, 0);
  auto limit = CountParam(req, "limit", 1, kMaxLimit, kDefaultLimit);
  if (!offset || !limit) return http::WriteErr(res, 400, msg::kAuditPageInvalid);
  query.offset = *offset;
  query.limit = *limit;
  auto page = store_.ListAudit(query);
  auto kinds = store_.AuditKinds();
  auto actors = store_.AuditActors();
  if (!page || !kinds || !actors) return http::WriteErr(res, 500, msg::kAuditReadFailed);
  JsonArray entries;
  for (const auto& e : page->entries) entries.Add(EntryView(e));
  // The offset and limit sent back are the ones used, defaults included. A request without either
  // gets 0 and 50, so its next page starts at offset 50.
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("entries", std::move(entries))
                      .Add("total", page->total)
                      .Add("offset", query.offset)
                      .Add("limit", query.limit)
                      .Add("kinds", *kinds)
                      .Add("actors", *actors));
}

}  // namespace qv::api
