#include "api/insight_endpoints.h"

#include "api/error_status.h"
#include "api/insight_gathering.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "insight/drift.h"
#include "insight/health_monitor.h"
#include "store/store.h"

namespace qv::api {

void InsightEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/insight/services", this, &InsightEndpoints::Services);
  routes.LoggedIn("GET", "/api/insight/drift", this, &InsightEndpoints::Drift);
  routes.LoggedIn("POST", "/api/insight/drift/repair", this, &InsightEndpoints::RepairDrift);
}

void InsightEndpoints::Services(http::Request&, http::Response& res) {
  auto mappings = store_.ListMappings();
  if (!mappings) return WriteError(res, mappings.error());
  const insight::HealthSnapshot snapshot = health_.Snapshot();
  OrderedJson services = OrderedJson::array();
  bool unseen = false;
  for (const auto& m : *mappings) {
    if (!m.enabled) continue;
    auto found = snapshot.results.find(m.id);
    // A result of a former address says nothing about the current one.
    if (found == snapshot.results.end() || found->second.service != m.service) {
      unseen = unseen || !snapshot.queued.contains({m.id, m.service});
      services.push_back(http::SortedObject({{"mapping_id", m.id},
                                             {"state", "unknown"},
                                             {"latency_ms", nullptr},
                                             {"detail", msg::kCheckPending},
                                             {"checked_at", nullptr}}));
      continue;
    }
    const auto& r = found->second.result;
    services.push_back(http::SortedObject(
        {{"mapping_id", m.id},
         {"state", insight::StateName(r.state)},
         {"latency_ms", r.latency_ms ? OrderedJson(*r.latency_ms) : OrderedJson()},
         {"detail", r.detail},
         {"checked_at", found->second.checked_at}}));
  }
  // New or changed mappings are checked now rather than at the next round.
  if (unseen) health_.Nudge();
  http::WriteJSON(res, 200, OrderedJson{{"services", std::move(services)}});
}

void InsightEndpoints::Drift(http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, insight::ToJson(insight_.FindDrift()));
}

void InsightEndpoints::RepairDrift(http::Request& req, http::Response& res) {
  insight::DriftSelection selection;
  if (!http::DecodeJSON(req, {{"kinds", &selection.kinds}, {"ids", &selection.ids}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  if (auto valid = insight::CheckSelection(selection); !valid) {
    return WriteError(res, valid.error(), 400);
  }
  http::WriteJSON(res, 200, insight::ToJson(insight_.RepairDrift(selection)));
}

}  // namespace qv::api
