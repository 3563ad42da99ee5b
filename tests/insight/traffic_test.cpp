// The traffic figures: what one zone's query asks for within its plan, the series built
// from the rows, the query budget, and the service's keeping and sharing of figures.
#include "insight/traffic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "insight/traffic_service.h"

namespace qv::insight {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-08-20 10:17:05 UTC.
const SysSeconds kNow = std::chrono::sys_days{std::chrono::year{2026} / 8 / 20} + hours(10) +
                        minutes(17) + seconds(5);
// The hour in progress, 10:00 UTC, which is the last point of the hourly series.
const SysSeconds kHour = std::chrono::floor<hours>(kNow);
// Midnight UTC at the start of 20 August, the last point of the daily series.
const SysSeconds kToday = std::chrono::floor<std::chrono::days>(kNow);

// Both durations are in seconds. The cases below show that 0 means no limit and that an empty
// field list counts as offering every field.
cf::AnalyticsLimits Limits(int64_t max_duration, int64_t not_older_than,
                           std::vector<std::string> fields = {}) {
  cf::AnalyticsLimits l;
  l.max_duration = seconds(max_duration);
  l.not_older_than = seconds(not_older_than);
  l.max_page_size = 10000;
  l.available_fields = std::move(fields);
  return l;
}

// At 10:17:05 the end is 11:00, so the running hour is included. The hours start at 11:00 the day
// before, giving 24 points, and the days start at midnight on 14 August, giving 7.
TEST(TrafficPlan, RangesEndWithTheCurrentHourAndDay) {
  const TrafficRanges r = RangesAt(kNow);
  EXPECT_EQ(r.end, kHour + hours(1));
  EXPECT_EQ(r.hours_start, kHour - hours(23));
  EXPECT_EQ(r.days_start, kToday - hours(24 * 6));
}

TEST(TrafficPlan, WindowsFollowThePlan) {
  struct Case {
    const char* name;
    cf::AnalyticsLimits limits;
    std::size_t windows;
    bool hours, days, by_status;
  };
  // The full range runs from 14 August 00:00 to 20 August 11:00, which is 155 hours. Windows of 72
  // hours need 3 and windows of 24 hours need 7. Ninety minutes is cut to one whole hour, and then
  // just the 24 hourly points are asked for. Half an hour holds no whole hour, so nothing is
  // asked. Keeping three days covers the hours but not the week; keeping twelve hours covers
  // neither.
  const Case cases[] = {
      {"no limits said", Limits(0, 0), 1, true, true, true},
      {"three days a node", Limits(259200, 2678400), 3, true, true, true},
      {"one day a node", Limits(86400, 2678400), 7, true, true, true},
      {"ninety minutes a node: whole hours", Limits(5400, 2678400), 24, true, false, true},
      {"kept three days", Limits(259200, 3 * 86400), 1, true, false, true},
      {"kept twelve hours", Limits(259200, 12 * 3600), 0, false, false, true},
      {"half-hour nodes", Limits(1800, 2678400), 0, false, false, true},
      {"status not offered", Limits(259200, 2678400, {"count", "dimensions_datetimeHour"}),
       3, true, true, false},
      {"status listed", Limits(259200, 2678400, {"dimensions_edgeResponseStatus"}), 3, true, true,
       true},
  };
  for (const auto& c : cases) {
    const TrafficPlan plan = PlanTraffic(kNow, c.limits);
    EXPECT_EQ(plan.windows.size(), c.windows) << c.name;
    EXPECT_EQ(plan.hours_available, c.hours) << c.name;
    EXPECT_EQ(plan.days_available, c.days) << c.name;
    // A note is present exactly when its range is unavailable, so a reader of the plan can tell an
    // empty series from a refused one.
    EXPECT_EQ(plan.hours_note.empty(), c.hours) << c.name;
    EXPECT_EQ(plan.days_note.empty(), c.days) << c.name;
    EXPECT_EQ(plan.by_status, c.by_status) << c.name;
    // Newest first, adjoining, none wider than the plan allows.
    for (std::size_t i = 0; i < plan.windows.size(); ++i) {
      const auto& w = plan.windows[i];
      if (i == 0) EXPECT_EQ(w.end, kHour + hours(1)) << c.name;
      if (i > 0) EXPECT_EQ(w.end, plan.windows[i - 1].start) << c.name;
      // The width check is skipped for a maximum of 0, which stands for no limit and not for a
      // window of no width.
      if (c.limits.max_duration.count() > 0) EXPECT_LE(w.end - w.start, c.limits.max_duration);
    }
  }
  const TrafficPlan old = PlanTraffic(kNow, Limits(259200, 3 * 86400));
  // The note gives the retention in hours: 3 * 86400 seconds is 72 hours.
  EXPECT_EQ(old.days_note, "该域名的套餐只能查询最近 72 小时的流量");
  cf::AnalyticsLimits off = Limits(259200, 2678400);
  // A disabled dataset is refused with its own note, even though the durations alone would allow
  // both ranges.
  off.enabled = false;
  EXPECT_EQ(PlanTraffic(kNow, off).hours_note, "该域名的套餐不提供按主机名的流量统计");
}

TEST(TrafficFigures, RowsLandInTheirHourAndDay) {
  const TrafficPlan plan = PlanTraffic(kNow, Limits(0, 0));
  // Rows are summed by host, hour and day, with the status picking the class. The first row's
  // capital A must fold into the lower-case host, or the last hour would hold 5 requests instead
  // of 15.
  const std::vector<cf::HostTrafficRow> rows = {
      {"A.example.com", kHour, 200, 10, 100},
      {"a.example.com", kHour, 304, 3, 30},
      {"a.example.com", kHour, 404, 2, 20},
      {"a.example.com", kHour - hours(23), 502, 1, 10},
      {"a.example.com", kHour - hours(24), 200, 5, 50},       // yesterday: days only
      {"a.example.com", kToday - hours(24 * 6), 101, 7, 70},  // first day, no class
      {"a.example.com", kToday - hours(24 * 7), 200, 9, 90},  // before the week
      {"z.example.com", kHour, 200, 99, 990},                 // not asked
  };
  // The second host has no rows; it must still get a full series of zeros, while z.example.com,
  // which has rows but wasn't asked for, must not appear.
  const ZoneFigures f = BuildFigures(plan, {"a.example.com", "b.example.com"}, rows);
  ASSERT_EQ(f.hosts.size(), 2u);
  const HostSeries& a = f.hosts.at("a.example.com");
  ASSERT_EQ(a.hours.size(), 24u);
  ASSERT_EQ(a.days.size(), 7u);
  EXPECT_EQ(a.hours[23].requests, 15);
  EXPECT_EQ(a.hours[23].bytes, 150);
  // The four classes are 2xx, 3xx, 4xx and 5xx in that order: 200 gives 10, 304 gives 3 and 404
  // gives 2.
  EXPECT_EQ(a.hours[23].classes, (std::array<int64_t, 4>{10, 3, 2, 0}));
  EXPECT_EQ(a.hours[0].classes, (std::array<int64_t, 4>{0, 0, 0, 1}));
  const TrafficPoint day_total = Total(a.days);
  // 15 from today, 1 and 5 from yesterday's 11:00 and 10:00, and 7 from the first day. The 9
  // requests of a day earlier stay out.
  EXPECT_EQ(day_total.requests, 15 + 1 + 5 + 7);
  EXPECT_EQ(a.days[0].requests, 7);
  // Status 101 belongs to none of the four classes, so its 7 requests count in the total alone.
  // The classes needn't add up to the requests.
  EXPECT_EQ(a.days[0].classes, (std::array<int64_t, 4>{}));
  EXPECT_EQ(Total(f.hosts.at("b.example.com").hours).requests, 0);
  // An unavailable range has no points at all.
  const TrafficPlan short_plan = PlanTraffic(kNow, Limits(259200, 3 * 86400));
  const ZoneFigures s = BuildFigures(short_plan, {"a.example.com"}, rows);
  EXPECT_EQ(s.hosts.at("a.example.com").hours.size(), 24u);
  EXPECT_TRUE(s.hosts.at("a.example.com").days.empty());
}

TEST(QueryBudget, RefillsAtItsPaceAndHoldsOff) {
  // One unit comes back each second, up to 10, and the budget starts full.
  QueryBudget budget(1.0, 10);
  EXPECT_EQ(budget.Take(8, kNow), seconds(0));
  EXPECT_EQ(budget.Take(5, kNow), seconds(3));  // 2 left, 3 more seconds to wait
  // The refused call took nothing: the 2 units left plus 3 refilled are exactly the 5 wanted. Had
  // the refusal been charged, this call would have to wait.
  EXPECT_EQ(budget.Take(5, kNow + seconds(3)), seconds(0));
  budget.HoldOff(kNow + minutes(5));
  // A hold outranks the refill. A minute on, there are units enough for this call, yet the answer
  // is the 4 minutes left of the hold.
  EXPECT_EQ(budget.Take(1, kNow + minutes(1)), minutes(4));
  EXPECT_EQ(budget.Take(1, kNow + minutes(5)), seconds(0));
}

// A source that answers from a test's settings and counts what it was asked.
class ScriptedSource : public TrafficSource {
 public:
  // Kept outside the source because the service makes its sources through a factory and owns them;
  // the test can still change settings and read counts. The members are atomic since several
  // threads may read through the service at once.
  struct Shared {
    std::atomic<int> limits{0};
    std::atomic<int> queries{0};
    std::atomic<bool> fail{false};
    std::atomic<cf::AnalyticsFault> fault{cf::AnalyticsFault::kOther};
    std::atomic<int> delay_ms{0};
  };
  explicit ScriptedSource(Shared& shared) : shared_(shared) {}

  cf::AnalyticsResult<cf::AnalyticsLimits> Limits(const std::string&) override {
    ++shared_.limits;
    return cf::AnalyticsLimits{};
  }
  cf::AnalyticsResult<std::vector<cf::HostTrafficRow>> Rows(
      const cf::HostTrafficQuery& query) override {
    ++shared_.queries;
    std::this_thread::sleep_for(std::chrono::milliseconds(shared_.delay_ms.load()));
    if (shared_.fail) {
      return std::unexpected(cf::AnalyticsError{shared_.fault.load(), Error("boom")});
    }
    std::vector<cf::HostTrafficRow> rows;
    for (const auto& h : query.hosts) {
      // The first window is the newest and ends with the running hour, so the row lands in the
      // last hourly point: 4 requests for each host asked.
      rows.push_back({h, query.windows[0].end - hours(1), 200, 4, 40});
    }
    return rows;
  }

 private:
  Shared& shared_;
};

class TrafficServiceTest : public ::testing::Test {
 protected:
  TrafficServiceTest()
      : service_([this]() -> Result<std::unique_ptr<TrafficSource>> {
                   return std::make_unique<ScriptedSource>(shared_);
                 },
                 [this] { return now_.load(); }) {}

  ZoneTraffic Read(std::vector<std::string> hosts = {"a.example.com"}) {
    return service_.Traffic({{"zone1", std::move(hosts)}}).front();
  }

  // Declared before the service, as now_ is, because the service's factory and clock reach both
  // through this. Members are destroyed in reverse order, so the service goes first.
  ScriptedSource::Shared shared_;
  std::atomic<SysSeconds> now_{kNow};
  TrafficService service_;
};

TEST_F(TrafficServiceTest, KeepsFiguresFiveMinutes) {
  EXPECT_TRUE(Read().error.empty());
  EXPECT_EQ(Read().fetched_at, kNow);
  now_ = kNow + minutes(4);
  Read();
  EXPECT_EQ(shared_.queries, 1);
  EXPECT_EQ(shared_.limits, 1);
  // A new hostname is not in the kept figures.
  Read({"a.example.com", "b.example.com"});
  // The clock hasn't moved, so it is the host missing from the kept figures that forces the query,
  // not their age.
  EXPECT_EQ(shared_.queries, 2);
  // Six minutes after the second query, past the five for which figures are kept.
  now_ = kNow + minutes(10);
  const ZoneTraffic fresh = Read();
  EXPECT_EQ(shared_.queries, 3);
  EXPECT_EQ(fresh.fetched_at, kNow + minutes(10));
  EXPECT_EQ(Total(fresh.figures->hosts.at("a.example.com").hours).requests, 4);
  EXPECT_EQ(shared_.limits, 1);  // the plan's limits are read once a day
}

TEST_F(TrafficServiceTest, AFailureKeepsTheLastGoodFigures) {
  Read();
  shared_.fail = true;
  // Past the five minutes, so a query is made and fails. The error is reported beside the old
  // figures, and fetched_at stays at the time of the good query.
  now_ = kNow + minutes(6);
  const ZoneTraffic failed = Read();
  EXPECT_EQ(failed.error, "boom");
  ASSERT_TRUE(failed.figures.has_value());
  EXPECT_EQ(failed.fetched_at, kNow);
  // Not asked again at once; asked again after a minute.
  Read();
  EXPECT_EQ(shared_.queries, 2);
  shared_.fail = false;
  // One minute after the failure. The failed attempt sets this shorter wait; it doesn't renew the
  // five minutes of the figures.
  now_ = kNow + minutes(7);
  EXPECT_TRUE(Read().error.empty());
  EXPECT_EQ(shared_.queries, 3);
}

TEST_F(TrafficServiceTest, ARateLimitHoldsEveryQueryBack) {
  shared_.fail = true;
  shared_.fault = cf::AnalyticsFault::kRateLimited;
  Read();
  shared_.fail = false;
  // Two minutes would be enough to retry an ordinary failure, so it is the rate-limit hold that
  // keeps the count at 1. The hold lasts five minutes from the failed query, which leaves the 180
  // seconds named in the message.
  now_ = kNow + minutes(2);
  const ZoneTraffic held = Read();
  EXPECT_EQ(shared_.queries, 1);
  EXPECT_EQ(held.error,
            "流量统计查询已用完 Cloudflare 的频率额度（每 5 分钟 300 次），约 180 秒后再查询");
  now_ = kNow + minutes(5);
  EXPECT_TRUE(Read().error.empty());
  EXPECT_EQ(shared_.queries, 2);
}

TEST_F(TrafficServiceTest, ConcurrentRequestsShareOneQuery) {
  // Keeps the first query open while the other threads arrive and join it. A thread that starts
  // after it finishes finds fresh figures, so the count stays at 1 either way.
  shared_.delay_ms = 300;
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (Read().figures) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 8);
  EXPECT_EQ(shared_.queries, 1);
}

}  // namespace
}  // namespace qv::insight
