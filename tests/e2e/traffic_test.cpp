// Traffic per hostname end to end: the real panel reads the fake Cloudflare's GraphQL
// analytics, one query per zone, keeps the figures five minutes, and says what failed.
// The panel's clock is a file the test writes (QUORV_TEST_CLOCK_FILE), so the five
// minutes pass at will.
#include <atomic>
#include <fstream>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/json_order.h"

namespace qv::testing {
namespace {

using nlohmann::json;
using std::chrono::hours;

// Each test starts with two zones of seeded traffic: a.example.com and b.example.com are published
// in the first, c.example.org in the second. The panel's clock stands still unless a test moves
// it.
class TrafficTest : public PublishingTest {
 protected:
  // The file gets its first time here, before its path goes into the environment, so the panel has
  // a clock to read from its start.
  void AdjustPanel(PanelOptions& options) override {
    // The process id keeps test processes running side by side from sharing one clock.
    clock_file_ = ::testing::TempDir() + "traffic-clock-" + std::to_string(::getpid());
    // Cut to whole seconds, the unit in which SetClock writes the file.
    base_ = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    SetClock(std::chrono::minutes(0));
    options.env["QUORV_TEST_CLOCK_FILE"] = clock_file_;
  }

  // The order matters: example.org has to be bound as a domain before c.example.org can name it by
  // id, and all mappings exist before a test asks for traffic.
  void SetUp() override {
    PublishingTest::SetUp();
    org_zone_ = cf_.AddZone("example.org", kAccount);
    auto bound = api_.Post("/api/domains", R"({"name": "example.org"})");
    ASSERT_EQ(bound.status, 200) << bound.body;
    const int64_t org_domain = bound.Json()["domain"]["id"].get<int64_t>();
    for (const char* host : {"a.example.com", "b.example.com"}) {
      ASSERT_EQ(CreateMapping(host, "http://127.0.0.1:8080").status, 200);
    }
    ASSERT_EQ(CreateMapping("c.example.org", "http://127.0.0.1:8080",
                            {{"domain_id", org_domain}})
                  .status,
              200);
    // Samples are placed relative to the start of the current hour. If the clock says 10:25,
    // ago(2) is 08:00, so a sample falls in the same hourly slot whatever minute the test runs at.
    const auto hour = std::chrono::floor<hours>(base_);
    auto ago = [&](int n) { return std::chrono::floor<std::chrono::seconds>(hour - hours(n)); };
    // Each row is hostname, time, response status, requests and bytes; the last row also carries a
    // source, which marks it as a health check.
    cf_.AddTraffic(zone_id_, {{"a.example.com", ago(2), 200, 100, 1000},
                              {"a.example.com", ago(2), 404, 5, 50},
                              {"b.example.com", ago(3), 502, 2, 20},
                              {"b.example.com", ago(3), 200, 40, 400, "healthcheck"}});
    // Thirty hours back lies outside the 24-hour window but inside the seven days, so this
    // hostname tells the two totals apart.
    cf_.AddTraffic(org_zone_, {{"c.example.org", ago(30), 301, 7, 70}});
    // Drops what the setup itself sent, so that a test's query counts start from zero.
    cf_.ClearRequests();
  }

  void TearDown() override { std::remove(clock_file_.c_str()); }

  // The panel's clock: the time the panel started, moved on by `ahead`.
  void SetClock(std::chrono::seconds ahead) {
    // The temporary stream truncates the file, writes and closes at the end of this statement, so
    // the next request already sees the new time.
    std::ofstream(clock_file_) << (base_ + ahead).time_since_epoch().count();
  }

  json Traffic(const std::string& query = "") {
    auto res = api_.Get("/api/insight/traffic" + query);
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_TRUE(BodyKeysInByteOrder(res.body)) << res.body;
    return res.Json();
  }

  // Looks a hostname up by name, so tests do not depend on the order of the list.
  static json Host(const json& answer, const std::string& name) {
    for (const auto& h : answer["hostnames"]) {
      if (h["hostname"] == name) return h;
    }
    // ASSERT macros need a void function; this records the failure and still returns a value.
    ADD_FAILURE() << name << " missing from " << answer.dump();
    return json::object();
  }

  static json Zone(const json& answer, const std::string& id) {
    for (const auto& z : answer["zones"]) {
      if (z["zone_id"] == id) return z;
    }
    ADD_FAILURE() << id << " missing from " << answer.dump();
    return json::object();
  }

  // Counts the queries for figures only. The settings query is counted apart, which is why one
  // full read of both zones gives 2 here.
  int DataQueries() {
    return cf_.AnalyticsQueryCount(zone_id_) + cf_.AnalyticsQueryCount(org_zone_);
  }

  std::string clock_file_;
  // SetClock counts from this fixed time, not from the last setting: four minutes and then six
  // leave the clock six minutes on, not ten.
  std::chrono::sys_seconds base_{};
  std::string org_zone_;
};

TEST_F(TrafficTest, OneQueryPerZoneServesEveryHostnameAndIsKept) {
  const json answer = Traffic();
  EXPECT_EQ(cf_.AnalyticsQueryCount(zone_id_), 1);
  EXPECT_EQ(cf_.AnalyticsQueryCount(org_zone_), 1);
  EXPECT_EQ(cf_.AnalyticsQueryCount(zone_id_, /*settings=*/true), 1);

  const json a = Host(answer, "a.example.com");
  // Both samples of the hour are added up: 100 + 5 requests and 1000 + 50 bytes, while the status
  // classes stay separate.
  EXPECT_EQ(a["total_24h"], json::parse(R"({"bytes": 1050, "requests": 105,
      "status": {"2xx": 100, "3xx": 0, "4xx": 5, "5xx": 0}})"));
  // Hours run from oldest to newest with the current one at index 23, so two hours ago is 23 - 2 =
  // 21.
  ASSERT_EQ(a["hours"]["requests"].size(), 24u);
  EXPECT_EQ(a["hours"]["requests"][21], 105);  // two hours before the current one
  EXPECT_EQ(a["hours"]["status"]["4xx"][21], 5);
  EXPECT_EQ(a["hours"]["step_seconds"], 3600);
  EXPECT_EQ(a["days"]["requests"].size(), 7u);
  EXPECT_EQ(a["days"]["step_seconds"], 86400);
  // Health checks are no visitors.
  EXPECT_EQ(Host(answer, "b.example.com")["total_24h"]["requests"], 2);
  // Only the two 502 responses count; with the 40 health checks the total would be 42.
  EXPECT_EQ(Host(answer, "b.example.com")["total_24h"]["status"]["5xx"], 2);
  const json c = Host(answer, "c.example.org");
  EXPECT_EQ(c["total_24h"]["requests"], 0);
  EXPECT_EQ(c["total_7d"]["requests"], 7);
  EXPECT_EQ(c["total_7d"]["status"]["3xx"], 7);
  // Sorted by requests, highest first. c.example.org has none in the last 24 hours and is left
  // out.
  EXPECT_EQ(answer["busiest"], json::parse(R"([{"hostname": "a.example.com", "requests_24h": 105},
      {"hostname": "b.example.com", "requests_24h": 2}])"));
  for (const auto& id : {zone_id_, org_zone_}) {
    const json z = Zone(answer, id);
    EXPECT_EQ(z["error"], nullptr);
    EXPECT_EQ(z["hours_available"], true);
    EXPECT_EQ(z["days_available"], true);
    EXPECT_EQ(z["status_classes"], true);
    // The clock has not moved since the figures were fetched.
    EXPECT_EQ(z["age_seconds"], 0);
  }

  // Within five minutes nothing more is asked, one hostname or all.
  SetClock(std::chrono::minutes(4));
  EXPECT_EQ(Host(Traffic(), "a.example.com")["total_24h"]["requests"], 105);
  // The hostname is matched without regard to case, and the answer shrinks to that one hostname
  // and its zone.
  const json one = Traffic("?hostname=C.example.org");
  ASSERT_EQ(one["hostnames"].size(), 1u);
  EXPECT_EQ(one["zones"].size(), 1u);
  EXPECT_EQ(DataQueries(), 2);
  EXPECT_EQ(api_.Get("/api/insight/traffic?hostname=nobody.example.com").status, 404);

  // Six minutes after the first read the kept figures have expired: two more queries make 4. The
  // settings are not asked for again.
  SetClock(std::chrono::minutes(6));
  Traffic();
  EXPECT_EQ(DataQueries(), 4);
  EXPECT_EQ(cf_.AnalyticsQueryCount(zone_id_, /*settings=*/true), 1);
}

TEST_F(TrafficTest, AFailedQueryGivesItsReasonAndTheLastGoodFiguresWithTheirAge) {
  Traffic();
  // The fault needs the clock moved as well: within five minutes the kept figures would be served
  // and no query would meet it.
  cf_.InjectFault("POST", "/graphql", fake::FakeCloudflare::GraphQLRateLimited(zone_id_));
  SetClock(std::chrono::minutes(6));
  const json answer = Traffic();
  // The first zone asked meets Cloudflare's rate limit; the other is then not asked at all.
  int refused = 0, held = 0;
  for (const auto& z : answer["zones"]) {
    ASSERT_TRUE(z["error"].is_string()) << z.dump();
    const std::string error = z["error"];
    // Counting by the start of the message leaves open which of the two zones was asked first.
    refused += error.starts_with("Cloudflare 流量统计查询过于频繁，已被限流：Zone ") ? 1 : 0;
    held += error.starts_with("流量统计查询已用完 Cloudflare 的频率额度") ? 1 : 0;
    // The age runs from the last successful read, six minutes or 360 seconds ago; the failed
    // attempt does not reset it.
    EXPECT_GE(z["age_seconds"].get<int>(), 360) << z.dump();
  }
  EXPECT_EQ(refused, 1) << answer.dump();
  EXPECT_EQ(held, 1) << answer.dump();
  EXPECT_EQ(Host(answer, "a.example.com")["total_24h"]["requests"], 105);
  EXPECT_EQ(Host(answer, "c.example.org")["total_7d"]["requests"], 7);
  // Two queries filled the figures and one was refused; the zone held back sent none.
  EXPECT_EQ(DataQueries(), 3);
  // The mapping list does not depend on the analytics.
  auto list = api_.Get("/api/mappings");
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.Json().size(), 3u) << list.body;
}

TEST_F(TrafficTest, ARangeBeyondThePlanIsMarkedUnavailable) {
  fake::FakeAnalyticsLimits limits;
  // One query may span a day and reach back three days. The 24 hours fit, the seven days do not,
  // and 3 * 86400 seconds become the 72 hours in the note.
  limits.max_duration = 86400;
  limits.not_older_than = 3 * 86400;
  cf_.SetAnalyticsLimits(org_zone_, limits);
  const json answer = Traffic();
  const json z = Zone(answer, org_zone_);
  // A limit of the plan is not a failure, so the zone carries a note and no error.
  EXPECT_EQ(z["error"], nullptr) << z.dump();
  EXPECT_EQ(z["hours_available"], true);
  EXPECT_EQ(z["days_available"], false);
  EXPECT_EQ(z["days_note"], "该域名的套餐只能查询最近 72 小时的流量");
  const json c = Host(answer, "c.example.org");
  // Null, not zero: the seven requests of thirty hours ago exist, but a seven-day total cannot be
  // given.
  EXPECT_EQ(c["days"], nullptr);
  EXPECT_EQ(c["total_7d"], nullptr);
  EXPECT_EQ(c["hours"]["requests"].size(), 24u);
  EXPECT_EQ(Zone(answer, zone_id_)["days_available"], true);
}

TEST_F(TrafficTest, ConcurrentRequestsStillAskOncePerZone) {
  // The slow answer keeps the first read unfinished while the other requests arrive, so they
  // cannot simply find figures already kept.
  cf_.InjectFault("POST", "/graphql", fake::Fault::Delay(std::chrono::milliseconds(300)));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (api_.Get("/api/insight/traffic").status == 200) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  // Eight requests asking on their own would have made eight queries per zone.
  EXPECT_EQ(cf_.AnalyticsQueryCount(zone_id_), 1);
  EXPECT_EQ(cf_.AnalyticsQueryCount(org_zone_), 1);
}

}  // namespace
}  // namespace qv::testing
