// What the panel knows about its mappings beyond the store: GET /api/insight/services (the
// health checker's latest result per enabled mapping), GET /api/insight/drift (differences
// between the store and Cloudflare) and POST /api/insight/drift/repair.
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
  void Drift(http::Request& req, http::Response& res);
  void RepairDrift(http::Request& req, http::Response& res);

  store::Store& store_;
  insight::HealthMonitor& health_;
  InsightGathering& insight_;
};

}  // namespace qv::api
