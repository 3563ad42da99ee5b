// What the panel knows about its mappings beyond the store: GET /api/insight/services (the
// health checker's latest result per enabled mapping), GET /api/insight/drift (differences
// between the store and Cloudflare), POST /api/insight/drift/repair and GET
// /api/insight/history (the checks of the last week in five-minute buckets).
#pragma once

#include "http/message.h"

namespace qv::insight {
class HealthMonitor;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class InsightGathering;
class Routes;

class InsightEndpoints {
 public:
  // Every argument must outlive this.
  InsightEndpoints(store::Store& store, insight::HealthMonitor& health, InsightGathering& insight)
      : store_(store), health_(health), insight_(insight) {}
  InsightEndpoints(const InsightEndpoints&) = delete;
  InsightEndpoints& operator=(const InsightEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // A mapping not checked at its current address is "unknown", and wakes the checker.
  void Services(http::Request& req, http::Response& res);
  // Every mapping's uptime over 24 hours and 7 days; with ?mapping_id= that mapping alone,
  // with its buckets of the last ?hours= (1-168, default 24).
  void History(http::Request& req, http::Response& res);
  void Drift(http::Request& req, http::Response& res);
  void RepairDrift(http::Request& req, http::Response& res);

  store::Store& store_;
  insight::HealthMonitor& health_;
  InsightGathering& insight_;
};

}  // namespace qv::api
