/*
 * Plans which time windows of zone traffic to query, then sorts the hourly rows that come back
 * into series per host. PlanTraffic fits the ranges of RangesAt to the plan's limits, dropping the
 * daily or hourly series with a note when a limit rules it out. The caller fetches the rows of the
 * plan's windows and hands them with the same plan to BuildFigures, so that rows are indexed
 * against the ranges they were queried for. Total then adds up a series.
 */
#include "insight/traffic.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/messages.h"
#include "core/text.h"

namespace qv::insight {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

constexpr hours kHour{1};
constexpr hours kDay{24};
// More windows than this would spend a large part of the query budget on one zone.
constexpr std::size_t kMaxWindows = 24;
constexpr int kMaxRowsPerWindow = 10000;
// A range that starts this close to the plan's look-back limit could cross it on its way.
constexpr seconds kLookBackMargin{60};

// Windows of at most `step` covering [start, end), newest first.
std::vector<cf::TrafficWindow> Split(SysSeconds start, SysSeconds end, seconds step) {
  std::vector<cf::TrafficWindow> out;
  // Needs a positive step, or the cursor would never move. 25 hours in steps of 10 give windows of
  // 10, 10 and 5 hours, the short one being the oldest.
  for (SysSeconds cursor = end; cursor > start;) {
    const SysSeconds from = std::max(start, cursor - step);
    out.push_back({from, cursor});
    cursor = from;
  }
  return out;
}

bool ListsStatus(const std::vector<std::string>& fields) {
  if (fields.empty()) return true;  // the answer did not say: ask, as the examples do
  return std::ranges::any_of(fields, [](const std::string& f) {
    return f.find(cf::kStatusField) != std::string::npos;
  });
}

void AddRow(TrafficPoint& point, const cf::HostTrafficRow& row) {
  point.requests += row.requests;
  point.bytes += row.bytes;
  // Class 0 is 2xx, so 404 gives 4 - 2 = 2. A status outside the classes still counts in requests
  // and bytes, so the classes can add up to less than the requests.
  const int status_class = row.status / 100 - 2;
  if (status_class >= 0 && status_class < kStatusClasses) {
    point.classes[status_class] += row.requests;
  }
}

// The index of `t` in a series of `count` points of `step` from `start`; -1 outside.
int IndexOf(SysSeconds t, SysSeconds start, seconds step, int count) {
  // Tested before dividing, because the division truncates towards zero: half an hour before
  // `start` would otherwise land in point 0.
  if (t < start) return -1;
  const auto index = (t - start) / step;
  return index < count ? static_cast<int>(index) : -1;
}

void DropHours(TrafficPlan& plan, const std::string& why) {
  plan.hours_available = false;
  plan.hours_note = why;
}

void DropDays(TrafficPlan& plan, const std::string& why) {
  plan.days_available = false;
  plan.days_note = why;
}

}  // namespace

TrafficRanges RangesAt(SysSeconds now) {
  const SysSeconds hour = std::chrono::floor<hours>(now);
  const SysSeconds day = std::chrono::floor<std::chrono::days>(now);
  // The current hour and day are the last points, hence the minus one. At 10:20 the last hourly
  // point starts at 10:00 and the end is 11:00, so the last day is usually partial. Days are cut
  // at midnight UTC.
  return {hour - (kTrafficHours - 1) * kHour, day - (kTrafficDays - 1) * kDay, hour + kHour};
}

TrafficPlan PlanTraffic(SysSeconds now, const cf::AnalyticsLimits& limits) {
  TrafficPlan plan;
  plan.ranges = RangesAt(now);
  const TrafficRanges& r = plan.ranges;
  plan.by_status = ListsStatus(limits.available_fields);
  // A page size that is not reported leaves the plan's default limit in place.
  if (limits.max_page_size > 0) plan.limit = std::min(limits.max_page_size, kMaxRowsPerWindow);
  if (!limits.enabled) {
    plan.hours_note = plan.days_note = msg::kTrafficRangeDisabled;
    return plan;
  }
  plan.hours_available = plan.days_available = true;
  if (limits.not_older_than.count() > 0) {
    const SysSeconds oldest = now - limits.not_older_than + kLookBackMargin;
    const std::string note =
        fmt::format(msg::kTrafficRangeTooOld, limits.not_older_than / std::chrono::seconds(kHour));
    // Each range is judged by its own start, so a short look-back can cost the days and still
    // leave the hours.
    if (r.days_start < oldest) DropDays(plan, note);
    if (r.hours_start < oldest) DropHours(plan, note);
  }
  // Whole hours per window: the rows are hourly, and a window must not split one.
  const seconds step = limits.max_duration.count() > 0
                           ? std::chrono::floor<hours>(limits.max_duration)
                           : seconds(r.end - r.days_start);
  const std::string too_wide = fmt::format(msg::kTrafficRangeTooWide, limits.max_duration.count());
  // A limit of 90 minutes becomes a step of one hour, but 30 minutes becomes zero, with which
  // Split would never end.
  if (step < kHour) {
    if (plan.hours_available) DropHours(plan, too_wide);
    if (plan.days_available) DropDays(plan, too_wide);
    return plan;
  }
  // One set of windows serves both series when the days are available, since BuildFigures files a
  // row under its hour and its day. If the days take too many windows they are given up, and only
  // the range of the hours is split.
  if (plan.days_available) {
    plan.windows = Split(r.days_start, r.end, step);
    if (plan.windows.size() <= kMaxWindows) return plan;
    DropDays(plan, too_wide);
  }
  if (plan.hours_available) plan.windows = Split(r.hours_start, r.end, step);
  return plan;
}

ZoneFigures BuildFigures(const TrafficPlan& plan, const std::vector<std::string>& hosts,
                         const std::vector<cf::HostTrafficRow>& rows) {
  ZoneFigures figures{plan, {}};
  for (const auto& host : hosts) {
    // Keys are in lower case to match the rows whatever their spelling. A host without rows still
    // gets its full series, and a series the plan dropped stays empty, which the loop below tests
    // before indexing.
    HostSeries& series = figures.hosts[ToLower(host)];
    if (plan.hours_available) series.hours.resize(kTrafficHours);
    if (plan.days_available) series.days.resize(kTrafficDays);
  }
  const TrafficRanges& r = plan.ranges;
  for (const auto& row : rows) {
    auto found = figures.hosts.find(ToLower(row.host));
    if (found == figures.hosts.end()) continue;
    HostSeries& series = found->second;
    if (int i = IndexOf(row.hour, r.hours_start, kHour, kTrafficHours);
        i >= 0 && !series.hours.empty()) {
      AddRow(series.hours[i], row);
    }
    if (int i = IndexOf(row.hour, r.days_start, kDay, kTrafficDays);
        i >= 0 && !series.days.empty()) {
      AddRow(series.days[i], row);
    }
  }
  return figures;
}

TrafficPoint Total(const std::vector<TrafficPoint>& points) {
  TrafficPoint total;
  for (const auto& p : points) {
    total.requests += p.requests;
    total.bytes += p.bytes;
    for (int c = 0; c < kStatusClasses; ++c) total.classes[c] += p.classes[c];
  }
  return total;
}

}  // namespace qv::insight
