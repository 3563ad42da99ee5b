/*
 * Checks UTC timestamps against one fixed instant, and that random bytes encode to distinct
 * URL-safe texts of a fixed length.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/random.h"
#include "core/timestamp.h"
#include "support/assertions.h"

namespace qv {
namespace {

using namespace std::chrono;

TEST(Timestamp, FormatsUtcWholeSecondsWithZ) {
  const SysSeconds t = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  EXPECT_EQ(FormatTimestamp(t), "2026-01-02T03:04:05Z");
  // Ten characters of date, the T, eight of time and the Z make 20.
  EXPECT_EQ(NowTimestamp().size(), 20u);
}

TEST(Timestamp, ParseTable) {
  const SysSeconds base = sys_days{2026y / 1 / 2} + 3h + 4min + 5s;
  struct Case {
    std::string text;
    std::optional<SysSeconds> want;
  };
  // Offsets are taken off to reach UTC: 05:04:05+02:00 is 03:04:05Z, and 22:04:05-05:00 falls on
  // the next day. A fraction is cut, not rounded, so .999 keeps second 05.
  const Case cases[] = {
      {"2026-01-02T03:04:05Z", base},
      {"2026-01-02t03:04:05z", base},
      {"2026-01-02T03:04:05.999Z", base},
      {"2026-01-02T05:04:05+02:00", base},
      {"2026-01-01T22:04:05-05:00", base},
      {"2026-01-02 03:04:05Z", std::nullopt},
      {"2026-01-02T03:04:05", std::nullopt},
      {"2026-02-30T03:04:05Z", std::nullopt},
      {"2026-01-02T24:00:00Z", std::nullopt},
      {"garbage", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseTimestamp(c.text), c.want) << c.text;
}

TEST(Random, SecretsAreUrlSafeBase64WithoutPadding) {
  EXPECT_EQ(Base64UrlEncode(""), "");
  EXPECT_EQ(Base64UrlEncode("f"), "Zg");
  EXPECT_EQ(Base64UrlEncode("fo"), "Zm8");
  EXPECT_EQ(Base64UrlEncode("foo"), "Zm9v");
  // These 24 bits split into 62, 63, 62, 63, the two digits that differ from plain Base64.
  EXPECT_EQ(Base64UrlEncode("\xfb\xff\xbf"), "-_-_");
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    auto bytes = RandomBytes(32);
    ASSERT_OK(bytes);
    std::string text = Base64UrlEncode(*bytes);
    // 32 bytes are 256 bits, which need 43 six-bit digits; padding would make it 44.
    EXPECT_EQ(text.size(), 43u);
    EXPECT_EQ(
        text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
        std::string::npos);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace qv
