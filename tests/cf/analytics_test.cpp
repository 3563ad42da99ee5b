// Per-hostname traffic from the GraphQL analytics endpoint: the query the client sends,
// the rows and limits it reads back, and every documented failure in the operator's words.
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;
using nlohmann::json;
using std::chrono::hours;

// The zone id stored by SetUp is used both for seeding the fake and for building the query, so the
// two always speak of the same zone. A test that needs another zone or token sets it up itself.
class AnalyticsTest : public CloudflareTest {
 protected:
  void SetUp() override { zone_ = fake_.AddZone("example.com", kAccount); }

  // The hour `n` hours before the current one.
  static SysSeconds HoursAgo(int n) {
    // Rounding down before subtracting puts seeded rows and window edges on exact hours, so they
    // can be compared for equality. At 10:47, HoursAgo(1) is 09:00 and HoursAgo(-1) is 11:00; as
    // the end of a window the latter takes in the hour still running.
    return std::chrono::floor<hours>(NowSeconds()) - hours(n);
  }

  // The host list is fixed at two names, so a test can seed a third host and see that its traffic
  // is left out.
  HostTrafficQuery Query(std::vector<TrafficWindow> windows) {
    return {zone_, {"a.example.com", "b.example.com"}, std::move(windows), true, 1000};
  }

  std::string zone_;
};

TEST_F(AnalyticsTest, OneRequestReadsEveryHostAndWindow) {
  // Three rows belong in the answer and two do not: one is for a host the query does not name, the
  // other has "healthcheck" as its source. That last row shares host, hour and status with the
  // first, so letting it in would add a row or turn 10 requests into 80.
  fake_.AddTraffic(zone_, {{"a.example.com", HoursAgo(1), 200, 10, 1000},
                           {"a.example.com", HoursAgo(1), 404, 2, 50},
                           {"b.example.com", HoursAgo(30), 503, 4, 80},
                           {"c.example.com", HoursAgo(1), 200, 99, 9},
                           {"a.example.com", HoursAgo(1), 200, 70, 7, "healthcheck"}});
  auto client = NewClient();
  // The two windows meet at 24 hours ago. The row of b.example.com is 30 hours old and so lies
  // only in the second window; it comes back only if both are read.
  auto rows = client.HostTraffic(
      Query({{HoursAgo(24), HoursAgo(-1)}, {HoursAgo(48), HoursAgo(24)}}));
  ASSERT_TRUE(rows.has_value()) << rows.error().error.text();
  ASSERT_EQ(fake_.RequestCount("POST", "/graphql"), 1);
  // Other hosts and traffic that is not from visitors stay out.
  std::vector<std::tuple<std::string, SysSeconds, int, int64_t, int64_t>> got;
  for (const auto& r : *rows) got.emplace_back(r.host, r.hour, r.status, r.requests, r.bytes);
  // The order of the returned rows is not checked. Sorting the tuples by host, hour and status
  // gives a fixed order to compare with.
  std::ranges::sort(got);
  EXPECT_EQ(got, (decltype(got){{"a.example.com", HoursAgo(1), 200, 10, 1000},
                                {"a.example.com", HoursAgo(1), 404, 2, 50},
                                {"b.example.com", HoursAgo(30), 503, 4, 80}}));
  const auto body = fake_.Requests("POST", "/graphql").front().Json();
  const std::string query = body["query"];
  // The query text is sent as a single line, without the line breaks a readable source would have.
  EXPECT_EQ(query.find('\n'), std::string::npos);
  // The traffic source is written into the query text itself, while the zone, hosts and window
  // edges travel as variables.
  EXPECT_NE(query.find("requestSource: \"eyeball\""), std::string::npos);
  EXPECT_EQ(body["variables"]["zoneTag"], zone_);
  EXPECT_EQ(body["variables"]["hosts"], json({"a.example.com", "b.example.com"}));
  // Windows are numbered from zero in the order given: s1 is the start of the second window, 48
  // hours ago. Counting from one would put 24 hours ago here.
  EXPECT_EQ(body["variables"]["s1"], FormatTimestamp(HoursAgo(48)));
}

TEST_F(AnalyticsTest, ReadsThePlanLimits) {
  // The three numbers all differ, so a limit read from the wrong field fails the comparison below.
  fake::FakeAnalyticsLimits limits;
  limits.max_duration = 86400;
  limits.not_older_than = 691200;
  limits.max_page_size = 500;
  limits.available_fields = {"count", "dimensions_datetimeHour"};
  fake_.SetAnalyticsLimits(zone_, limits);
  auto client = NewClient();
  auto read = client.AnalyticsLimitsOf(zone_);
  ASSERT_TRUE(read.has_value()) << read.error().error.text();
  EXPECT_TRUE(read->enabled);
  EXPECT_EQ(read->max_duration, std::chrono::seconds(86400));
  EXPECT_EQ(read->not_older_than, std::chrono::seconds(691200));
  EXPECT_EQ(read->max_page_size, 500);
  EXPECT_EQ(read->available_fields, limits.available_fields);
  // Settings queries are counted apart from traffic queries; reading all the limits takes exactly
  // one.
  EXPECT_EQ(fake_.AnalyticsQueryCount(zone_, /*settings=*/true), 1);
}

TEST_F(AnalyticsTest, FailuresAreToldApart) {
  struct Case {
    const char* name;
    Fault fault;
    AnalyticsFault want;
    // Compared as a prefix, because some messages go on with details such as the zone or the
    // service's own words.
    const char* text_start;
  };
  // The failures come in different shapes: GraphQL errors inside a 200 answer with null data, a
  // plain 403 refusal, and an HTML page with 502. The HTTP status alone therefore cannot tell them
  // apart, and "no access" has to be recognised in two shapes.
  const Case cases[] = {
      {"rate limited", fake::FakeCloudflare::GraphQLRateLimited(zone_),
       AnalyticsFault::kRateLimited, "Cloudflare 流量统计查询过于频繁，已被限流：Zone "},
      {"too old", fake::FakeCloudflare::GraphQLTooOld(), AnalyticsFault::kTooOld,
       "请求的时间范围早于该域名套餐可查询的范围：cannot request data older than "
       "2678400s"},
      {"no access",
       Fault::Raw(200,
                  R"({"data":null,"errors":[{"message":)"
                  R"("zone 'x' does not have access to the path","path":null}]})",
                  "application/json"),
       AnalyticsFault::kNoAccess, "API Token 无权读取流量统计"},
      {"refused token", Fault::Refuse(403, 10000, "Authentication error"),
       AnalyticsFault::kNoAccess, "API Token 无权读取流量统计"},
      {"not for the plan",
       Fault::Raw(200,
                  R"({"data":null,"errors":[{"message":)"
                  R"("not available for your plan. Upgrade to Pro"}]})",
                  "application/json"),
       AnalyticsFault::kPlan, "该域名的套餐不提供所需的流量统计：not available"},
      {"gateway", Fault::Raw(502, "<html>bad gateway</html>"), AnalyticsFault::kOther,
       "流量统计接口应答异常 (502): <html>bad gateway</html>"},
  };
  auto client = NewClient();
  for (const auto& c : cases) {
    // Without this, the fault of the previous case could still answer the request of the next one.
    fake_.ClearFaults();
    fake_.InjectFault("POST", "/graphql", c.fault);
    auto rows = client.HostTraffic(Query({{HoursAgo(24), HoursAgo(-1)}}));
    ASSERT_FALSE(rows.has_value()) << c.name;
    EXPECT_EQ(rows.error().fault, c.want) << c.name;
    EXPECT_TRUE(rows.error().error.text().starts_with(c.text_start))
        << c.name << ": " << rows.error().error.text();
    // The finer AnalyticsFault does not replace the general error kind: callers that look only at
    // the kind see an upstream failure in each case.
    EXPECT_TRUE(rows.error().error.Is(ErrorKind::kUpstream)) << c.name;
  }
}

TEST_F(AnalyticsTest, TheFakeRefusesRangesBeyondThePlan) {
  fake::FakeAnalyticsLimits limits;
  limits.max_duration = 86400;
  limits.not_older_than = 3 * 86400;
  fake_.SetAnalyticsLimits(zone_, limits);
  auto client = NewClient();
  // The window starts 96 hours ago, past the limit of 72 hours, but is one hour wide, well within
  // the allowed 24. Only its age can be the reason for the refusal.
  auto too_old = client.HostTraffic(Query({{HoursAgo(24 * 4), HoursAgo(24 * 4 - 1)}}));
  ASSERT_FALSE(too_old.has_value());
  EXPECT_EQ(too_old.error().fault, AnalyticsFault::kTooOld);
  // Here the age is fine, 48 hours against 72, but the window is 48 hours wide where 24 are
  // allowed. This refusal has no fault of its own and comes back as kOther.
  auto too_wide = client.HostTraffic(Query({{HoursAgo(48), HoursAgo(0)}}));
  ASSERT_FALSE(too_wide.has_value());
  EXPECT_EQ(too_wide.error().fault, AnalyticsFault::kOther);
}

TEST_F(AnalyticsTest, AZoneTheTokenDoesNotSeeIsNoAccess) {
  fake_.AddAccount("0123456789abcdef0123456789abcdef", "Other");
  const std::string other = fake_.AddZone("other.org", "0123456789abcdef0123456789abcdef");
  // This token is tied to kAccount while the zone belongs to the second account. The zone does
  // exist, so the test covers missing access and not an unknown id.
  fake_.AddAccountToken("acct", kAccount);
  Client client("acct", kAccount);
  auto rows = client.HostTraffic({other, {"x.other.org"}, {{HoursAgo(2), HoursAgo(0)}}});
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().fault, AnalyticsFault::kNoAccess);
  // The message must contain the id of the refused zone, so that the operator can tell which one
  // the token lacks.
  EXPECT_NE(rows.error().error.text().find(other), std::string::npos);
}

}  // namespace
}  // namespace qv::cf
