// GET /api/insight/traffic: requests, data sent and answers by status class of every
// mapped hostname over the last 24 hours (by hour) and 7 days (by day), from Cloudflare's
// analytics through insight::TrafficService (one query per zone, kept 5 minutes).
//
// The answer is shaped for the console: per hostname its totals and its series (each
// with its own start and step, ready for a chart), per zone whether each range is
// available, the last failure and the age of the figures, and the busiest hostnames.
// ?hostname= narrows it to one mapped hostname (404 when none is mapped).
#pragma once

#include "http/message.h"
#include "insight/traffic_service.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

// Sources of figures from Cloudflare with the stored credential, read at each round.
insight::TrafficSourceFactory CloudTrafficSource(store::Store& store);

class TrafficEndpoints {
 public:
  // Both must outlive this.
  TrafficEndpoints(store::Store& store, insight::TrafficService& traffic)
      : store_(store), traffic_(traffic) {}
  TrafficEndpoints(const TrafficEndpoints&) = delete;
  TrafficEndpoints& operator=(const TrafficEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Traffic(http::Request& req, http::Response& res);

  store::Store& store_;
  insight::TrafficService& traffic_;
};

}  // namespace qv::api
