// The traffic figures of the mapped hostnames, read from Cloudflare one zone at a time
// and kept for a while, so that a console polling every row costs one query per zone.
//
// - A zone's figures are kept 5 minutes; a request within that time is answered from
//   memory. A failed query is not repeated for a minute.
// - At most one query per zone is in flight: concurrent requests wait for it and share
//   its answer.
// - Queries stay within Cloudflare's GraphQL quota (300 per 5 minutes per token, each
//   node of a request counting as one) through a token bucket; when Cloudflare says the
//   quota is spent anyway, no query is sent for 5 minutes.
// - A failure keeps the last good figures, with their time, beside the message.
// - The zone's plan limits (the Settings node) are read once a day.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cf/analytics.h"
#include "core/error.h"
#include "insight/traffic.h"

namespace qv::insight {

inline constexpr std::chrono::minutes kTrafficFresh{5};
inline constexpr std::chrono::minutes kTrafficRetryAfterFailure{1};
inline constexpr std::chrono::hours kTrafficLimitsKept{24};

// Where the figures come from: Cloudflare with the stored credential, or a test's fake.
class TrafficSource {
 public:
  virtual ~TrafficSource() = default;
  virtual cf::AnalyticsResult<cf::AnalyticsLimits> Limits(const std::string& zone_id) = 0;
  virtual cf::AnalyticsResult<std::vector<cf::HostTrafficRow>> Rows(
      const cf::HostTrafficQuery& query) = 0;
};

// Makes a source for one round of queries; fails when there is no credential.
using TrafficSourceFactory = std::function<Result<std::unique_ptr<TrafficSource>>()>;

// Cloudflare's query budget as a token bucket: `per_second` refill up to `burst`.
// Not thread-safe; TrafficService guards it.
class QueryBudget {
 public:
  QueryBudget(double per_second, double burst) : rate_(per_second), burst_(burst), tokens_(burst) {}
  // Spends `cost` at `now` and returns 0, or spends nothing and returns the seconds
  // until it could be spent.
  std::chrono::seconds Take(int cost, SysSeconds now);
  // Nothing is spent before `until` (Cloudflare said the quota is used up).
  void HoldOff(SysSeconds until);

 private:
  const double rate_;
  const double burst_;
  double tokens_;
  SysSeconds updated_{};
  SysSeconds held_until_{};
};

struct ZoneRequest {
  std::string zone_id;
  std::vector<std::string> hosts;  // lower case
};

struct ZoneTraffic {
  std::string zone_id;
  std::optional<ZoneFigures> figures;  // the last good figures, if any
  SysSeconds fetched_at{};             // when those were read
  std::string error;                   // why the latest attempt failed; empty when it did not
};

class TrafficService {
 public:
  TrafficService(TrafficSourceFactory source, std::function<SysSeconds()> clock);
  TrafficService(const TrafficService&) = delete;
  TrafficService& operator=(const TrafficService&) = delete;

  // Each zone's figures for its hosts, in the order asked: from memory when fresh and
  // covering those hosts, else read now (or waited for, when another request reads
  // them). Never fails as a whole; a zone's failure is in its `error`. Thread-safe.
  std::vector<ZoneTraffic> Traffic(const std::vector<ZoneRequest>& zones);

  SysSeconds Now() const { return clock_(); }

 private:
  struct Entry {
    ZoneTraffic traffic;
    std::set<std::string> hosts;  // what the figures cover
    SysSeconds failed_at{};
    bool reading = false;  // a request is reading this zone now
    std::optional<cf::AnalyticsLimits> limits;
    SysSeconds limits_at{};
  };

  ZoneTraffic ForZone(const ZoneRequest& zone);
  // Whether `entry` answers a request for `hosts` at `now` without a query.
  static bool Answers(const Entry& entry, const std::vector<std::string>& hosts, SysSeconds now);
  // One round of queries for the zone, outside the lock; fills `entry`'s copy.
  void Read(const ZoneRequest& zone, Entry& entry);
  // Takes `cost` from the budget; the operator's message when it cannot.
  std::optional<std::string> Spend(int cost);
  void NoteRateLimit(const cf::AnalyticsError& error);

  const TrafficSourceFactory source_;
  const std::function<SysSeconds()> clock_;
  std::mutex mu_;  // guards entries_ and budget_
  std::condition_variable read_done_;
  std::map<std::string, Entry> entries_;
  QueryBudget budget_;
};

}  // namespace qv::insight
