// GET /metrics from the real executable: who may read it, and figures that match a known
// workload (requests by route class, a failed Cloudflare call, what the panel holds).
#include <map>
#include <sstream>

#include "e2e/publishing_fixture.h"
#include "support/eventually.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// The samples of an exposition by series ("name{labels}" as written) with their values.
std::map<std::string, double> Samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.empty() || line.starts_with('#')) continue;
    // The value follows the last space, since a label value may hold spaces itself: `a{b="x y"} 3`
    // gives the key `a{b="x y"}` and 3. A line with a timestamp at its end would be read wrongly,
    // so this fits only samples without one.
    const size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    // std::stod also reads "+Inf" and "NaN", and throws on text that is no number. A series
    // written twice keeps its last value.
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

// Tests run a known workload through api_, take the figures with Scrape() and look single series
// up with Value(). Series are found by their exact text, so the order of labels in a test's string
// has to be the one the panel writes.
class MetricsTest : public PublishingTest {
 protected:
  std::string NewToken(const std::string& scope) {
    // The counter keeps names apart within a test: "prom-read-1", then "prom-full-2".
    const std::string name = "prom-" + scope + "-" + std::to_string(++tokens_made_);
    auto res = api_.Post("/api/tokens", json{{"name", name}, {"scope", scope}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("token", "");
  }

  // The current figures, read with a read-only token.
  std::map<std::string, double> Scrape() {
    // The token is made on the first scrape and kept, so later scrapes add no POST to the figures
    // they are about to read.
    if (reader_.empty()) reader_ = NewToken("read");
    auto res = panel_->client().WithBearer(reader_).Get("/metrics");
    EXPECT_EQ(res.status, 200) << res.body;
    return Samples(res.body);
  }

  static double Value(const std::map<std::string, double>& samples, const std::string& series) {
    auto it = samples.find(series);
    // -1 stands for a series that is not there, which keeps it apart from one that is there with
    // the value 0.
    return it == samples.end() ? -1 : it->second;
  }

  std::string reader_;
  int tokens_made_ = 0;
};

TEST_F(MetricsTest, OnlyWithATokenOfEitherScopeOrASession) {
  // One login serves two rows of the table: the same token has to work as a bearer token and as a
  // cookie.
  const std::string session = LoginToken(panel_->client());
  struct Case {
    std::string what;
    HttpClient client;
    int status;
  };
  const Case cases[] = {
      {"no credential", panel_->client(), 401},
      {"a made-up token", panel_->client().WithBearer("qv_" + std::string(43, 'A')), 401},
      {"a made-up cookie", panel_->client().WithSessionCookie(std::string(43, 'A')), 401},
      {"a read-only token", panel_->client().WithBearer(NewToken("read")), 200},
      {"a full token", panel_->client().WithBearer(NewToken("full")), 200},
      {"the login's bearer token", panel_->client().WithBearer(session), 200},
      {"the login's cookie", panel_->client().WithSessionCookie(session), 200},
  };
  for (const auto& c : cases) {
    auto res = c.client.Get("/metrics");
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body;
    // Stands before the branch for 401 because refusals must not be stored by a cache either.
    EXPECT_EQ(res.Header("Cache-Control"), "no-store") << c.what;
    if (c.status == 401) {
      EXPECT_EQ(res.ErrorText(), "未登录") << c.what;
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8") << c.what;
    EXPECT_NE(res.body.find("# TYPE quorvane_http_requests_total counter\n"), std::string::npos);
  }
  // A reader changes nothing, here as anywhere.
  auto posted = panel_->client().WithBearer(NewToken("read")).Post("/metrics", "");
  // This token may read the page, so 405 is about the method and not about the credential.
  EXPECT_EQ(posted.status, 405) << posted.body;
}

TEST_F(MetricsTest, RequestsAreCountedByRouteClassNeverByPath) {
  // Two creations here make the POST count of 2 below; the reads use only the second mapping's id.
  ASSERT_EQ(CreateMapping("a.example.com", "http_status:404").status, 200);
  auto second = CreateMapping("b.example.com", "http://127.0.0.1:1");
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t id = second.Json()["id"].get<int64_t>();
  constexpr int kReads = 7;
  for (int i = 0; i < kReads; ++i) {
    ASSERT_EQ(api_.Get("/api/mappings/" + std::to_string(id)).status, 200);
  }
  // An id that does not exist still belongs to the route with {id}; only the status label tells it
  // from the seven good reads.
  ASSERT_EQ(api_.Get("/api/mappings/987654").status, 404);
  ASSERT_EQ(api_.Get("/js/panel-common.js").status, 200);

  // One scrape serves every check. Its own requests go to /api/tokens and /metrics, so they do not
  // disturb the routes counted here.
  const auto samples = Scrape();
  const std::string route = R"(route="/api/mappings/{id}")";
  auto requests = [&](const std::string& labels) {
    return Value(samples, "quorvane_http_requests_total{" + labels + "}");
  };
  EXPECT_EQ(requests(route + R"(,method="GET",status="200")"), kReads);
  EXPECT_EQ(requests(route + R"(,method="GET",status="404")"), 1);
  EXPECT_EQ(requests(R"(route="/api/mappings",method="POST",status="200")"), 2);
  EXPECT_EQ(requests(R"(route="/*",method="GET",status="200")"), 1);
  // The histogram of the route holds the same requests, its buckets cumulative.
  auto bucket = [&](const std::string& le) {
    return Value(samples,
                 "quorvane_http_request_duration_seconds_bucket{" + route + ",le=\"" + le + "\"}");
  };
  // The histogram has no method or status label, so the 7 answers with 200 and the one with 404
  // add up to 8.
  EXPECT_EQ(Value(samples, "quorvane_http_request_duration_seconds_count{" + route + "}"),
            kReads + 1);
  EXPECT_EQ(bucket("+Inf"), kReads + 1);
  EXPECT_LE(bucket("0.005"), bucket("30"));
  EXPECT_LE(bucket("30"), bucket("+Inf"));
  // Ids must not appear in any label: each would open a series of its own, and their number would
  // grow with the data and with whatever paths clients ask for.
  for (const auto& [series, value] : samples) {
    EXPECT_EQ(series.find("/api/mappings/" + std::to_string(id)), std::string::npos) << series;
    EXPECT_EQ(series.find("987654"), std::string::npos) << series;
  }
}

TEST_F(MetricsTest, CloudflareCallsAndTheirFailuresAreCounted) {
  const std::string zone_call = R"({method="GET",operation="/zones/{id}"})";
  // Taken first because the fixture's setup may already have called Cloudflare; the checks below
  // compare differences, not totals.
  const auto before = Scrape();
  const int fake_before = cf_.RequestCount("GET", "/zones/*");
  // Only the first matching call is refused, so the first refresh fails and the second goes
  // through.
  cf_.InjectFault("GET", "/zones/*", fake::Fault::Refuse(500, 10001, "internal error").Times(1));
  const std::string refresh = "/api/domains/" + std::to_string(domain_id_) + "/refresh";
  EXPECT_EQ(api_.Post(refresh, "").status, 400);
  EXPECT_EQ(api_.Post(refresh, "").status, 200);
  const auto after = Scrape();
  const int fake_calls = cf_.RequestCount("GET", "/zones/*") - fake_before;
  // One call for each refresh. Were a refused call tried again, the number would differ and the
  // comparisons below would mean something else.
  ASSERT_EQ(fake_calls, 2);
  auto delta = [&](const std::string& series) {
    // A counter may be absent until its first event, and Value() then gives -1. Raised to 0, a
    // failure count going from absent to 1 yields 1 - 0 = 1 instead of 2.
    return std::max(Value(after, series), 0.0) - std::max(Value(before, series), 0.0);
  };
  EXPECT_EQ(delta("quorvane_cloudflare_requests_total" + zone_call), fake_calls);
  EXPECT_EQ(delta("quorvane_cloudflare_request_failures_total" + zone_call), 1);
  const std::string records_call = R"({method="GET",operation="/zones/{id}/dns_records"})";
  // The refresh that failed at the zone never got as far as the records, so only the second one
  // reads them.
  EXPECT_EQ(delta("quorvane_cloudflare_requests_total" + records_call), 1);
  EXPECT_EQ(delta("quorvane_cloudflare_request_failures_total" + records_call), 0);
}

TEST_F(MetricsTest, WhatThePanelHoldsAndHowItRuns) {
  ASSERT_EQ(CreateMapping("up.example.com", "http_status:404").status, 200);
  ASSERT_EQ(CreateMapping("down.example.com", "http://127.0.0.1:1").status, 200);
  // A disabled mapping, to show below that it counts as a mapping but not as a service in any
  // state.
  ASSERT_EQ(CreateMapping("off.example.com", "http_status:404", {{"enabled", false}}).status, 200);
  std::map<std::string, double> samples;
  // The services page asks for a round of checks of what was not checked yet.
  EXPECT_TRUE(Eventually(
      [&] {
        (void)api_.Get("/api/insight/services");
        // Scraped inside the condition, so that after the wait samples holds the very figures that
        // met it.
        samples = Scrape();
        return Value(samples, R"(quorvane_services{state="up"})") == 1 &&
               Value(samples, R"(quorvane_services{state="down"})") == 1;
      },
      std::chrono::seconds(60)));
  // The series must exist with 0, since a missing one would give -1. The disabled mapping is not
  // counted as unknown.
  EXPECT_EQ(Value(samples, R"(quorvane_services{state="unknown"})"), 0);
  EXPECT_EQ(Value(samples, "quorvane_mappings"), 3);
  EXPECT_EQ(Value(samples, "quorvane_domains"), 1);
  // Connectors are seen machine-wide; whatever runs, the gauge is 0 or 1.
  const double connector = Value(samples, "quorvane_connector_running");
  EXPECT_TRUE(connector == 0 || connector == 1) << connector;
  // More than 1 MiB (1048576), which a figure given in kilobytes or pages would hardly reach.
  EXPECT_GT(Value(samples, "quorvane_process_resident_memory_bytes"), 1 << 20);
  // Read after the scrape, so the panel's start and its reported uptime both lie before this
  // moment.
  const double now = std::chrono::duration<double>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  const double started = Value(samples, "quorvane_process_start_time_seconds");
  EXPECT_LE(started, now);
  // The start is Unix time in seconds; a value counted from the machine's boot would be far too
  // small. The panel must have started within the last ten minutes.
  EXPECT_GT(started, now - 600);
  EXPECT_GE(Value(samples, "quorvane_uptime_seconds"), 0);
  // The uptime was measured before now was read, so it cannot exceed the difference; the extra
  // second allows for rounding.
  EXPECT_LE(Value(samples, "quorvane_uptime_seconds"), now - started + 1);
  const std::string version = panel_->client().Get("/api/health").Json().value("version", "");
  EXPECT_EQ(Value(samples, R"(quorvane_build_info{version=")" + version + "\"}"), 1);
}

}  // namespace
}  // namespace qv::testing
