/*
 * Answers what the health checks and the drift comparison know about the mappings. Services joins
 * the store's enabled mappings with the monitor's snapshot, and History computes uptimes from the
 * stored health buckets. The two drift handlers pass the work to InsightGathering, whose reports
 * carry their own failures, so a partly failed comparison or repair still answers 200.
 */
#include "api/insight_endpoints.h"

#include "api/error_status.h"
#include "api/insight_gathering.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "http/query.h"
#include "insight/drift.h"
#include "insight/health_history.h"
#include "insight/health_monitor.h"
#include "store/store.h"

namespace qv::api {

void InsightEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/insight/services", this, &InsightEndpoints::Services);
  routes.LoggedIn("GET", "/api/insight/history", this, &InsightEndpoints::History);
  routes.LoggedIn("GET", "/api/insight/drift", this, &InsightEndpoints::Drift);
  routes.LoggedIn("POST", "/api/insight/drift/repair", this, &InsightEndpoints::RepairDrift);
}

void InsightEndpoints::Services(http::Request&, http::Response& res) {
  auto mappings = store_.ListMappings();
  if (!mappings) return WriteError(res, mappings.error());
  const insight::HealthSnapshot snapshot = health_.Snapshot();
  JsonArray services;
  // Gathered over the whole loop so that the checker is nudged at most once per request, however
  // many mappings are unseen.
  bool unseen = false;
  for (const auto& m : *mappings) {
    if (!m.enabled) continue;
    // Looked up by service as well as id, so a result for a mapping's former address is not shown
    // for its new one.
    const insight::HealthEntry* entry = snapshot.At(m.id, m.service);
    if (entry == nullptr) {
      // A missing entry alone does not wake the checker; the snapshot decides separately whether
      // the mapping counts as unseen.
      unseen = unseen || snapshot.Unseen(m.id, m.service);
      services.Add(JsonObject()
                       .Add("mapping_id", m.id)
                       .Add("state", "unknown")
                       .AddNull("latency_ms")
                       .Add("detail", msg::kCheckPending)
                       .AddNull("checked_at"));
      continue;
    }
    const auto& r = entry->result;
    services.Add(JsonObject()
                     .Add("mapping_id", m.id)
                     .Add("state", insight::StateName(r.state))
                     .Add("latency_ms", r.latency_ms)
                     .Add("detail", r.detail)
                     .Add("checked_at", entry->checked_at));
  }
  // New or changed mappings are checked now rather than at the next round.
  if (unseen) health_.Nudge();
  http::WriteJSON(res, 200, JsonObject().Add("services", std::move(services)));
}

namespace {

constexpr int kMaxHistoryHours = 24 * 7;

// The share of checks that found the mapping's service up; nullopt without any.
std::optional<double> UptimeOf(const std::map<int64_t, store::HealthBucket>& totals, int64_t id) {
  auto found = totals.find(id);
  // No checks is not the same as an uptime of zero, so it stays without a value.
  if (found == totals.end()) return std::nullopt;
  return insight::Uptime(found->second);
}

// Keyed by mapping id for UptimeOf. A mapping without buckets in the window has no entry.
Result<std::map<int64_t, store::HealthBucket>> TotalsSince(store::Store& store, SysSeconds since) {
  auto sums = store.SumHealthBuckets(since);
  if (!sums) return std::unexpected(sums.error());
  std::map<int64_t, store::HealthBucket> out;
  for (auto& sum : *sums) out.emplace(sum.mapping_id, std::move(sum));
  return out;
}

JsonObject BucketJson(const store::HealthBucket& b) {
  JsonObject out;
  out.Add("start", FormatTimestamp(b.start))
      .Add("state", insight::BucketState(b))
      .Add("up", b.up)
      .Add("down", b.down)
      .Add("unknown", b.unknown)
      .Add("slowest_ms", b.slowest_ms);
  return out;
}

}  // namespace

void InsightEndpoints::History(http::Request& req, http::Response& res) {
  // 0 stands for all mappings, which is why an id of 0 or below is refused: ?mapping_id=0 would
  // otherwise read as no filter.
  int64_t only = 0;
  if (auto text = http::QueryParam(req.raw_query, "mapping_id")) {
    auto id = ParseID(*text);
    if (!id || *id <= 0) return http::WriteErr(res, 400, msg::kInvalidId);
    only = *id;
  }
  int hours = 24;
  if (auto text = http::QueryParam(req.raw_query, "hours")) {
    auto parsed = ParseID(*text);
    // The range is checked before the cast to int, so a huge number is refused rather than
    // truncated: 168 passes, 169 gets a 400.
    if (!parsed || *parsed < 1 || *parsed > kMaxHistoryHours) {
      return http::WriteErr(res, 400, msg::kHistoryHoursInvalid);
    }
    hours = static_cast<int>(*parsed);
  }
  auto mappings = store_.ListMappings();
  if (!mappings) return WriteError(res, mappings.error());
  // One time for all the windows below, so that they end at the same second.
  const SysSeconds now = NowSeconds();
  auto day = TotalsSince(store_, now - std::chrono::hours(24));
  // The week is as long as the store's health history is kept, so uptime_7d depends on that
  // constant.
  auto week = TotalsSince(store_, now - store::kHealthHistoryKept);
  if (!day || !week) return WriteError(res, !day ? day.error() : week.error());
  std::vector<store::HealthBucket> buckets;
  // Buckets are read for a single mapping only. Without a mapping_id, hours is still validated but
  // changes nothing in the answer.
  if (only) {
    auto listed = store_.ListHealthBuckets(now - std::chrono::hours(hours), only);
    if (!listed) return WriteError(res, listed.error());
    buckets = std::move(*listed);
  }
  JsonArray items;
  // Disabled mappings are listed too, unlike in Services.
  for (const auto& m : *mappings) {
    if (only && m.id != only) continue;
    JsonObject item;
    item.Add("mapping_id", m.id)
        .Add("hostname", m.hostname)
        .Add("uptime_24h", UptimeOf(*day, m.id))
        .Add("uptime_7d", UptimeOf(*week, m.id));
    if (only) {
      JsonArray list;
      for (const auto& b : buckets) list.Add(BucketJson(b));
      item.Add("buckets", std::move(list));
    }
    items.Add(std::move(item));
  }
  // An unknown id shows only here, as a filter that matched nothing. Without a filter, an empty
  // list is a normal answer with 200.
  if (only && items.empty()) return http::WriteErr(res, 404, msg::kMappingNotFound);
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("bucket_seconds", store::kHealthBucketSeconds)
                      .Add("mappings", std::move(items)));
}

void InsightEndpoints::Drift(http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, insight::ToJson(insight_.FindDrift()));
}

void InsightEndpoints::RepairDrift(http::Request& req, http::Response& res) {
  insight::DriftSelection selection;
  if (!http::DecodeJSON(req, {{"kinds", &selection.kinds}, {"ids", &selection.ids}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Checked before the repair starts, so a refused selection changes nothing at Cloudflare.
  if (auto valid = insight::CheckSelection(selection); !valid) {
    return WriteError(res, valid.error(), 400);
  }
  // Items that could not be repaired are listed in the outcome with their errors; the status does
  // not tell of them.
  http::WriteJSON(res, 200, insight::ToJson(insight_.RepairDrift(selection)));
}

}  // namespace qv::api
