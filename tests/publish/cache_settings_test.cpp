/*
 * Checks how a cache mode and a number of hours become the browser lifetime, in seconds, that
 * Cloudflare is sent. The work has two steps: the mode gives the wanted lifetime, which is then
 * raised to the nearest value Cloudflare accepts. The tests cover the presets, both steps chained,
 * and the second step alone.
 */
#include "publish/cache_settings.h"

#include <gtest/gtest.h>

#include <limits>

namespace qv::publish {
namespace {

TEST(CachePresetsTest, FourPresetsInOrder) {
  auto presets = CachePresets();
  ASSERT_EQ(presets.size(), 4u);
  EXPECT_EQ(presets[0].id, "respect");
  EXPECT_EQ(presets[1].id, "short");
  EXPECT_EQ(presets[2].id, "standard");
  EXPECT_EQ(presets[3].id, "long");
  EXPECT_EQ(presets[2].label, "标准（4 小时）");
  EXPECT_EQ(presets[3].browser_ttl, 86400);
}

TEST(ModeToBrowserTTLTest, ModesAndHours) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string mode;
    // Counts only for modes other than long, short and respect; zero or less falls back to 4
    // hours.
    int64_t hours;
    int64_t want;     // what the mode asks for
    int64_t snapped;  // what Cloudflare is sent
  };
  // 366 days exceeds the largest accepted value, so it comes down to 365. The largest int64 can't
  // be multiplied by 3600, so the wanted value stops at that maximum.
  const Case cases[] = {
      {"long", 0, 86400, 86400},
      {"long", 99, 86400, 86400},
      {"short", 5, 1800, 1800},
      {"respect", 12, 0, 0},
      {"standard", 0, 14400, 14400},
      {"standard", 4, 14400, 14400},
      {"standard", 6, 21600, 28800},  // not a value Cloudflare takes: the next one up
      {"standard", 24, 86400, 86400},
      {"standard", -3, 14400, 14400},
      {"", 0, 14400, 14400},
      {"custom", 2, 7200, 7200},
      {"Long", 5, 18000, 18000},  // modes are compared exactly
      {"standard", 24 * 366, 31622400, 31536000},
      {"standard", kMax, kMax, 31536000},  // no overflow
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ModeToBrowserTTL(c.mode, c.hours), c.want) << c.mode << " " << c.hours;
    EXPECT_EQ(SnapBrowserTTL(ModeToBrowserTTL(c.mode, c.hours)), c.snapped)
        << c.mode << " " << c.hours;
  }
}

TEST(SnapBrowserTTLTest, SmallestAllowedAtOrAbove) {
  // Rounds up, except past the ends: negatives become 0, and anything above 31536000 is lowered to
  // it.
  const std::pair<int64_t, int64_t> cases[] = {
      {-5, 0},
      {0, 0},
      {1, 30},
      {30, 30},
      {31, 60},
      {3600, 3600},
      {3601, 7200},
      {21600, 28800},
      {86401, 172800},
      {31535999, 31536000},
      {31536000, 31536000},
      {31536001, 31536000},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SnapBrowserTTL(in), want) << in;
}

}  // namespace
}  // namespace qv::publish
