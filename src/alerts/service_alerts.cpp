/*
 * Folds each round into a per-service track and returns only the transitions worth announcing.
 */
#include "alerts/service_alerts.h"

#include <set>

namespace qv::alerts {

std::vector<ServiceChange> ServiceAlerts::Take(const std::vector<insight::RoundResult>& round,
                                               SysSeconds now) {
  std::vector<ServiceChange> changes;
  std::set<int64_t> seen;
  for (const auto& r : round) {
    seen.insert(r.mapping_id);
    Track& track = tracks_[r.mapping_id];
    if (r.result.state == insight::ServiceState::kUp) {
      track.failures = 0;
      if (track.told_down) changes.push_back({r.mapping_id, false, "", now});
      track.told_down = false;
      continue;
    }
    if (r.result.state != insight::ServiceState::kDown) continue;
    // Counting comes first, so failures keep adding up while a down is already announced or held
    // back.
    if (++track.failures < kFailuresForDown || track.told_down) continue;
    // Leaving told_down false lets a later failure retry: after a down at 12:00 and a recovery,
    // failures at 12:05 and 12:06 stay silent, and one at 12:10 goes out.
    if (track.last_down && now - *track.last_down < kHoldBack) continue;  // held back
    changes.push_back({r.mapping_id, true, r.result.detail, now});
    track.told_down = true;
    track.last_down = now;
  }
  std::erase_if(tracks_, [&](const auto& t) { return !seen.contains(t.first); });
  return changes;
}

}  // namespace qv::alerts
