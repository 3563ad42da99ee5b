// GET /metrics: the panel's measurements in the Prometheus text format, for a scraper
// holding an API token (either scope) or a session. What is counted as it happens
// (requests, Cloudflare calls) comes from metrics/panel_metrics.h; the rest (services,
// connector, mappings, domains, memory) is read at each scrape.
#pragma once

#include "http/message.h"

namespace qv::connector {
class Manager;
}
namespace qv::insight {
class HealthMonitor;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class MetricsEndpoints {
 public:
  // Every argument must outlive this.
  MetricsEndpoints(store::Store& store, insight::HealthMonitor& health,
                   connector::Manager& connector);
  MetricsEndpoints(const MetricsEndpoints&) = delete;
  MetricsEndpoints& operator=(const MetricsEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);

  store::Store& store_;
  insight::HealthMonitor& health_;
  connector::Manager& connector_;
};

}  // namespace qv::api
