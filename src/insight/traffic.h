// Per-hostname traffic figures: which time windows one zone's query asks for within
// its plan's limits, and the hourly and daily series built from the rows that come back.
//
// The two ranges the console shows: the last 24 hours by hour (the current hour last)
// and the last 7 days by UTC day (today last). Both come from one set of hourly rows,
// so one query per zone serves every hostname and both ranges.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cf/analytics.h"
#include "core/timestamp.h"

namespace qv::insight {

inline constexpr int kTrafficHours = 24;
inline constexpr int kTrafficDays = 7;

// The status classes counted: 2xx, 3xx, 4xx, 5xx (other statuses count as requests only).
inline constexpr int kStatusClasses = 4;

// The start of each range's first point for a query made at `now`.
struct TrafficRanges {
  SysSeconds hours_start{};  // 23 whole hours before the current hour
  SysSeconds days_start{};   // 6 whole days before today (UTC)
  SysSeconds end{};          // the end of the current hour
};
TrafficRanges RangesAt(SysSeconds now);

// What one zone can be asked, given its limits.
struct TrafficPlan {
  TrafficRanges ranges;
  std::vector<cf::TrafficWindow> windows;  // empty: nothing can be asked
  bool hours_available = false;
  bool days_available = false;
  std::string hours_note;  // why a range is not available; empty when it is
  std::string days_note;
  bool by_status = true;  // whether the answer status may be asked
  int limit = 10000;      // rows per window
};

// Splits the widest available range into windows no wider than the plan's maxDuration
// (whole hours, newest first), drops a range that starts before notOlderThan allows,
// and asks for the status only when availableFields lists it (or lists nothing).
TrafficPlan PlanTraffic(SysSeconds now, const cf::AnalyticsLimits& limits);

// One point of a series: the requests, bytes and status classes of an hour or a day.
struct TrafficPoint {
  int64_t requests = 0;
  int64_t bytes = 0;
  std::array<int64_t, kStatusClasses> classes{};  // 2xx, 3xx, 4xx, 5xx
};

struct HostSeries {
  std::vector<TrafficPoint> hours;  // kTrafficHours points, or none when unavailable
  std::vector<TrafficPoint> days;   // kTrafficDays points, or none when unavailable
};

// One zone's figures, by lower-case hostname. Every host asked for has an entry, zeros
// where no row came back (Cloudflare leaves out hours without traffic).
struct ZoneFigures {
  TrafficPlan plan;
  std::map<std::string, HostSeries> hosts;
};

ZoneFigures BuildFigures(const TrafficPlan& plan, const std::vector<std::string>& hosts,
                         const std::vector<cf::HostTrafficRow>& rows);

// The sum of a series' points.
TrafficPoint Total(const std::vector<TrafficPoint>& points);

}  // namespace qv::insight
