// When a service's checks call for an alert, and when one is held back.
//
// A service is down after kFailuresForDown failed checks in a row, and answers again at
// its first check that succeeds after that; checks that say neither ("unknown") change
// nothing. Holding back works on the downs, per service:
//   - at most one down goes out per kHoldBack; a service that falls again sooner is not
//     announced again then;
//   - a down held back is not lost: when the service is still down at the first check
//     after kHoldBack has passed since the last down that went out, it goes out then;
//   - a recovery goes out for every down that went out (it clears an alarm the operator
//     has seen, so it is never held back), and never for a down that was held back
//     (the operator's last news about that service is still that it answers).
// So a flapping service gives at most one down and its recovery per kHoldBack, and the
// operator's last news of each service always matches it within kHoldBack.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/timestamp.h"
#include "insight/health_monitor.h"

namespace qv::alerts {

struct ServiceChange {
  int64_t mapping_id = 0;
  bool down = false;   // else it answers again
  std::string detail;  // the failed check's words, for a down
  SysSeconds at{};
};

class ServiceAlerts {
 public:
  static constexpr int kFailuresForDown = 2;
  static constexpr std::chrono::minutes kHoldBack{10};

  // The alerts that `round` calls for, `now` being the time it ended. Services missing
  // from the round (deleted, turned off) are forgotten. Not thread-safe: one caller, the
  // monitor's thread.
  std::vector<ServiceChange> Take(const std::vector<insight::RoundResult>& round,
                                  SysSeconds now);

 private:
  struct Track {
    int failures = 0;
    bool told_down = false;  // the last alert that went out for it was a down
    std::optional<SysSeconds> last_down;  // when the last down went out
  };

  std::map<int64_t, Track> tracks_;
};

}  // namespace qv::alerts
