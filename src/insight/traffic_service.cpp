/*
 * Answers traffic requests zone by zone, from a stored entry or by a fresh round of queries.
 * Traffic hands each zone to ForZone, which returns the entry if Answers accepts it; otherwise
 * Read works on a copy with mu_ released and the copy then replaces the entry. Read plans the
 * windows, pays for each query through Spend and turns the rows into figures. Spend and
 * NoteRateLimit lock mu_ themselves, so they must not be called with it held.
 */
#include "insight/traffic_service.h"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>

#include "core/messages.h"

namespace qv::insight {
namespace {

using std::chrono::seconds;

// Cloudflare allows 300 queries per 5 minutes per token. The bucket refills at that
// pace but holds less than the whole quota, leaving room for the operator's other
// uses of the same token.
constexpr double kQueriesPerSecond = 1.0;
constexpr double kQueryBurst = 60;
// "try again after 5 minutes" is what Cloudflare's rate-limit errors say.
constexpr std::chrono::minutes kRateLimitHold{5};

}  // namespace

// Refills by elapsed time on each call, so no timer is needed. With 10 tokens left at 1 per
// second, a cost of 20 asked 5 seconds later finds 15 and returns 5, leaving the 15 in place.
seconds QueryBudget::Take(int cost, SysSeconds now) {
  if (now < held_until_) return held_until_ - now;
  if (now > updated_) {
    tokens_ = std::min(burst_, tokens_ + rate_ * static_cast<double>((now - updated_).count()));
  }
  // Never moves back, so a clock that steps back and forward again does not earn the same seconds
  // twice.
  updated_ = std::max(updated_, now);
  if (tokens_ >= cost) {
    tokens_ -= cost;
    return seconds{0};
  }
  // Rounded up because 0 means the cost was spent; a shortage of half a token must still return 1.
  return seconds{static_cast<int64_t>(std::ceil((cost - tokens_) / rate_))};
}

void QueryBudget::HoldOff(SysSeconds until) {
  // A later call with an earlier time cannot shorten a hold already set.
  held_until_ = std::max(held_until_, until);
  tokens_ = 0;
}

TrafficService::TrafficService(TrafficSourceFactory source, std::function<SysSeconds()> clock)
    : source_(std::move(source)),
      clock_(std::move(clock)),
      budget_(kQueriesPerSecond, kQueryBurst) {}

std::vector<ZoneTraffic> TrafficService::Traffic(const std::vector<ZoneRequest>& zones) {
  std::vector<ZoneTraffic> out;
  out.reserve(zones.size());
  for (const auto& zone : zones) out.push_back(ForZone(zone));
  return out;
}

bool TrafficService::Answers(const Entry& entry, const std::vector<std::string>& hosts,
                             SysSeconds now) {
  const bool covered =
      std::ranges::all_of(hosts, [&](const std::string& h) { return entry.hosts.contains(h); });
  if (!covered) return false;
  // A recorded error decides before the age of the figures does, so older figures are returned
  // beside the message until the retry pause ends.
  if (!entry.traffic.error.empty()) return now - entry.failed_at < kTrafficRetryAfterFailure;
  return entry.traffic.figures && now - entry.traffic.fetched_at < kTrafficFresh;
}

ZoneTraffic TrafficService::ForZone(const ZoneRequest& zone) {
  std::unique_lock lock(mu_);
  // Map references survive inserts of other zones, so this one stays valid while the lock is
  // released below.
  Entry& entry = entries_[zone.zone_id];
  entry.traffic.zone_id = zone.zone_id;
  // Whoever is reading the zone answers for everyone waiting on it.
  read_done_.wait(lock, [&] { return !entry.reading; });
  // Checked after the wait because the finished reader may have asked for other hosts; this
  // request then reads for itself.
  if (Answers(entry, zone.hosts, clock_())) return entry.traffic;
  entry.reading = true;
  // The copy carries the limits and last good figures along, so a failed read puts them back
  // unchanged.
  Entry copy = entry;
  lock.unlock();
  Read(zone, copy);
  lock.lock();
  // The copy was taken with the flag set; moving it back uncleared would leave the waiters
  // blocked.
  copy.reading = false;
  entry = std::move(copy);
  read_done_.notify_all();
  return entry.traffic;
}

void TrafficService::Read(const ZoneRequest& zone, Entry& entry) {
  auto fail = [&](std::string text) {
    entry.traffic.error = std::move(text);
    entry.failed_at = clock_();
    // Later requests for the same hosts wait out the retry pause instead of asking again.
    entry.hosts.insert(zone.hosts.begin(), zone.hosts.end());
  };
  auto source = source_();
  if (!source) return fail(source.error().text());
  if (!entry.limits || clock_() - entry.limits_at >= kTrafficLimitsKept) {
    if (auto refused = Spend(1)) return fail(*refused);
    auto limits = (*source)->Limits(zone.zone_id);
    if (!limits) {
      NoteRateLimit(limits.error());
      return fail(limits.error().error.text());
    }
    // Stored before the rows are asked for, so a failure there does not cost another limits query
    // on the retry.
    entry.limits = *limits;
    entry.limits_at = clock_();
  }
  const SysSeconds now = clock_();
  TrafficPlan plan = PlanTraffic(now, *entry.limits);
  std::vector<cf::HostTrafficRow> rows;
  // With no window or no host nothing is spent, and the figures are built from zero rows.
  if (!plan.windows.empty() && !zone.hosts.empty()) {
    if (auto refused = Spend(static_cast<int>(plan.windows.size()))) return fail(*refused);
    auto read = (*source)->Rows({zone.zone_id, zone.hosts, plan.windows, plan.by_status,
                                 plan.limit});
    if (!read) {
      NoteRateLimit(read.error());
      return fail(read.error().error.text());
    }
    rows = std::move(*read);
  }
  entry.traffic.figures = BuildFigures(plan, zone.hosts, rows);
  // The time the plan was made for, not when the rows arrived, so a slow query counts towards the
  // age.
  entry.traffic.fetched_at = now;
  entry.traffic.error.clear();
  // Replaced, not merged: the new figures hold these hosts only, and any other host must trigger a
  // read.
  entry.hosts = {zone.hosts.begin(), zone.hosts.end()};
}

std::optional<std::string> TrafficService::Spend(int cost) {
  std::lock_guard lock(mu_);
  const seconds wait = budget_.Take(cost, clock_());
  if (wait.count() == 0) return std::nullopt;
  return fmt::format(msg::kTrafficLocalLimit, wait.count());
}

void TrafficService::NoteRateLimit(const cf::AnalyticsError& error) {
  if (error.fault != cf::AnalyticsFault::kRateLimited) return;
  std::lock_guard lock(mu_);
  budget_.HoldOff(clock_() + kRateLimitHold);
}

}  // namespace qv::insight
