// Service health, drift and diagnosis: read-only views, and the drift repair.
#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/server.h"
#include "core/messages.h"
#include "http/json_answer.h"

namespace qv::api {

// Disabled mappings are left out. Each target is the id and service pair that
// handleInsightServices looks for in the snapshot's queued set, so both have to name a check the
// same way.
Result<std::vector<insight::HealthTarget>> Server::healthTargets() {
  auto mappings = store_.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  std::vector<insight::HealthTarget> targets;
  for (const auto& m : *mappings) {
    if (m.enabled) targets.push_back({m.id, m.service});
  }
  return targets;
}

void Server::handleInsightServices(Request&, Response& res) {
  auto mappings = store_.ListMappings();
  if (!mappings) return WriteError(res, mappings.error());
  // Taken once for the whole loop, so results and queued checks are compared as of one moment.
  const insight::HealthSnapshot snapshot = health_.Snapshot();
  OrderedJson services = OrderedJson::array();
  bool unseen = false;
  for (const auto& m : *mappings) {
    if (!m.enabled) continue;
    auto found = snapshot.results.find(m.id);
    // A result of a former address says nothing about the current one.
    if (found == snapshot.results.end() || found->second.service != m.service) {
      // A mapping counts as unseen only when its exact id and address are not queued either, so
      // repeated polling does not nudge again for a check already waiting. If mapping 7 moves from
      // address A to B, the result for A is passed over, and {7, B} asks for a nudge until it is
      // queued.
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

void Server::handleInsightDrift(Request&, Response& res) {
  http::WriteJSON(res, 200, insight::ToJson(findDrift()));
}

void Server::handleInsightDriftRepair(Request& req, Response& res) {
  insight::DriftSelection selection;
  if (!http::DecodeJSON(req, {{"kinds", &selection.kinds}, {"ids", &selection.ids}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // A selection that fails this check is answered with an error before repairDrift runs, so
  // nothing is repaired for it.
  if (auto valid = insight::CheckSelection(selection); !valid) {
    return WriteError(res, valid.error(), 400);
  }
  http::WriteJSON(res, 200, insight::ToJson(repairDrift(selection)));
}

void Server::handleMappingDiagnose(Response& res, const store::Mapping& mapping) {
  http::WriteJSON(res, 200, diagnoseMapping(mapping));
}

}  // namespace qv::api
