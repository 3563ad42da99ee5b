// The text the scrapers read: escaping, values, histogram lines, and the families that
// count as requests arrive.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "metrics/counter_family.h"
#include "metrics/exposition.h"
#include "metrics/histogram_family.h"

namespace qv::metrics {
namespace {

// Label values stand between double quotes in the output, so a quote must be escaped there. Help
// text runs unquoted to the end of its line, so its quotes stay as they are. Both escape the
// backslash and the newline, since a raw newline would split the line.
TEST(Exposition, EscapesLabelValuesAndHelp) {
  struct Case {
    std::string_view in, label, help;
  };
  const Case cases[] = {
      {"/api/mappings/{id}", "/api/mappings/{id}", "/api/mappings/{id}"},
      {R"(say "hi")", R"(say \"hi\")", R"(say "hi")"},
      {R"(C:\dir)", R"(C:\\dir)", R"(C:\\dir)"},
      {"two\nlines", R"(two\nlines)", R"(two\nlines)"},
      {"\\\"\n", R"(\\\"\n)", R"(\\"\n)"},
      {"主机", "主机", "主机"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(Exposition, FormatsValues) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Whole numbers print without a decimal point, very small and very large ones with an exponent,
  // and infinity and NaN in the spelling of the text format, which differs from what C++ streams
  // usually print.
  const Case cases[] = {{0, "0"},
                        {42, "42"},
                        {-3, "-3"},
                        {0.25, "0.25"},
                        {1.5e-7, "1.5e-07"},
                        {1e300, "1e+300"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"},
                        {std::nan(""), "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.in), c.out) << c.out;
}

TEST(Exposition, FamiliesAndSamples) {
  Exposition out;
  out.Family("quorvane_things_total", "counter", "Things seen.\nBy kind.");
  const std::array<Label, 2> labels = {Label{"kind", "a\"b"}, Label{"path", "x\\y"}};
  // An integer sample, where the gauge below passes a double. Labels are written in the order
  // given, and an empty set writes no braces.
  out.Sample("quorvane_things_total", labels, uint64_t{7});
  out.Family("quorvane_level", "gauge", "A level.");
  out.Sample("quorvane_level", {}, 0.5);
  EXPECT_EQ(out.Take(),
            "# HELP quorvane_things_total Things seen.\\nBy kind.\n"
            "# TYPE quorvane_things_total counter\n"
            "quorvane_things_total{kind=\"a\\\"b\",path=\"x\\\\y\"} 7\n"
            "# HELP quorvane_level A level.\n"
            "# TYPE quorvane_level gauge\n"
            "quorvane_level 0.5\n");
  // Taking the text also empties the writer, so a second call has nothing left to give.
  EXPECT_EQ(out.Take(), "");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  Exposition out;
  const std::array<Label, 1> labels = {Label{"route", "/api/x"}};
  const std::vector<double> bounds = {0.1, 1, 10};
  // One count per bucket, not yet summed, with one more entry than there are bounds: the last
  // holds values above 10. The writer adds them up as it goes, 2, 2, 5, 6, so the +Inf bucket
  // equals the total count.
  const std::vector<uint64_t> counts = {2, 0, 3, 1};
  out.Histogram("quorvane_wait_seconds", labels, bounds, counts, 21.5);
  EXPECT_EQ(out.Take(),
            "quorvane_wait_seconds_bucket{route=\"/api/x\",le=\"0.1\"} 2\n"
            "quorvane_wait_seconds_bucket{route=\"/api/x\",le=\"1\"} 2\n"
            "quorvane_wait_seconds_bucket{route=\"/api/x\",le=\"10\"} 5\n"
            "quorvane_wait_seconds_bucket{route=\"/api/x\",le=\"+Inf\"} 6\n"
            "quorvane_wait_seconds_sum{route=\"/api/x\"} 21.5\n"
            "quorvane_wait_seconds_count{route=\"/api/x\"} 6\n");
}

TEST(HistogramFamily, ObservationsLandInTheFirstBucketThatHoldsThem) {
  HistogramFamily family({0.1, 1});
  // 0.05, 0.1 and 0.0 fall in the first bucket, 0.5 and 1.0 in the second, and 7.0 is above both
  // bounds. Stored counts aren't cumulative, unlike the written ones.
  for (double v : {0.05, 0.1, 0.5, 1.0, 7.0, 0.0}) family.Observe({"/a"}, v);
  family.Observe({"/b"}, 2);
  const auto series = family.Snapshot();
  ASSERT_EQ(series.size(), 2u);
  EXPECT_EQ(series[0].first, LabelValues{"/a"});
  // The bound itself belongs to its bucket: buckets count values less than or equal.
  EXPECT_EQ(series[0].second.counts, (std::vector<uint64_t>{3, 2, 1}));
  EXPECT_DOUBLE_EQ(series[0].second.sum, 8.65);
  // 2 is above the highest bound, so it goes to the extra last bucket, and the series of /a is
  // untouched.
  EXPECT_EQ(series[1].second.counts, (std::vector<uint64_t>{0, 0, 1}));
}

TEST(CounterFamily, CountsEachCombinationFromManyThreads) {
  CounterFamily family;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it. Two threads share each label
    // set, so 2000 comes out exactly only when no increment is lost.
    threads.emplace_back([&family, t] {
      for (int i = 0; i < 1000; ++i) {
        family.Add({"/api/x", t % 2 == 0 ? "200" : "404"});
      }
    });
  }
  for (auto& t : threads) t.join();
  family.Add({"/api/y", "200"}, 5);
  const auto counts = family.Snapshot();
  ASSERT_EQ(counts.size(), 3u);
  // The index checks rely on the snapshot being ordered by label values, whichever thread added
  // first.
  EXPECT_EQ(counts[0], (std::pair<LabelValues, uint64_t>{{"/api/x", "200"}, 2000}));
  EXPECT_EQ(counts[1], (std::pair<LabelValues, uint64_t>{{"/api/x", "404"}, 2000}));
  EXPECT_EQ(counts[2], (std::pair<LabelValues, uint64_t>{{"/api/y", "200"}, 5}));
}

}  // namespace
}  // namespace qv::metrics
