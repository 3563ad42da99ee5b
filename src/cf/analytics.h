// Per-hostname traffic from Cloudflare's GraphQL analytics (POST /graphql), the
// types Client::AnalyticsLimits and Client::HostTraffic use.
//
// The GraphQL endpoint has its own answer, {"data", "errors"}, not the REST envelope:
// a refused query usually comes back with HTTP 200, data null and the reason in
// errors[].message, so failures are told apart by their documented wording.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::cf {

// What a failed analytics query was about; callers react differently to each (a rate
// limit holds every further query back for a while).
enum class AnalyticsFault {
  kRateLimited,  // the token's or the zone's query budget is spent
  kTooOld,       // the range starts before what the plan keeps
  kNoAccess,     // the token may not read analytics of that zone
  kPlan,         // the plan does not offer the dataset, field or range
  kOther,        // transport failures, unexpected answers, anything else
};

struct AnalyticsError {
  AnalyticsFault fault = AnalyticsFault::kOther;
  Error error;  // the operator's text, kUpstream
};

template <class T>
using AnalyticsResult = std::expected<T, AnalyticsError>;

// The zone's limits for the httpRequestsAdaptiveGroups dataset (the Settings node).
// Zero durations mean the answer did not say.
struct AnalyticsLimits {
  bool enabled = true;
  std::chrono::seconds max_duration{0};    // widest range one node may ask for
  std::chrono::seconds not_older_than{0};  // how far back a range may start
  int max_page_size = 0;                   // most rows one node returns
  std::vector<std::string> available_fields;
};

// One time range [start, end) of a traffic query, asked as its own node.
struct TrafficWindow {
  SysSeconds start{};
  SysSeconds end{};
};

// One query for all `hosts` of a zone, over every window, by hour and host (and by
// answer status when `by_status`), eyeball traffic only; at most `limit` rows a window.
struct HostTrafficQuery {
  std::string zone_id;
  std::vector<std::string> hosts;
  std::vector<TrafficWindow> windows;
  bool by_status = true;
  int limit = 10000;
};

// The requests of one host in one hour that share an answer status (0 when the query
// did not ask for the status).
struct HostTrafficRow {
  std::string host;
  SysSeconds hour{};
  int status = 0;
  int64_t requests = 0;
  int64_t bytes = 0;  // sum of edgeResponseBytes: data sent to visitors
};

// The field name availableFields uses for the answer status dimension.
inline constexpr char kStatusField[] = "edgeResponseStatus";

// The single-line query texts and variables Client sends (exposed for tests and the
// fake, which check them). Windows are numbered: $s<i>/$e<i>, node alias w<i>.
std::string LimitsQueryText();
std::string HostTrafficQueryText(const HostTrafficQuery& query);

}  // namespace qv::cf
