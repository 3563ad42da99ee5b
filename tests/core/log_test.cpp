/*
 * Captures stderr to check that a log call writes one line with a date and time prefix, adding a
 * missing newline but not doubling one already there.
 */
#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace qv {
namespace {

TEST(Log, OneLineWithLocalDateAndTimePrefix) {
  ::testing::internal::CaptureStderr();
  Log("open store: {}", "disk full");
  LogLine("already ends\n");
  const std::string out = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(
      std::regex_match(out, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} open store: disk full
\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} already ends
)"))) << out;
}

}  // namespace
}  // namespace qv
