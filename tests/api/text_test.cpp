#include "core/text.h"

#include <gtest/gtest.h>

#include "api/request_parts.h"

namespace qv::api {
using qv::TrimSpace;
namespace {

TEST(TrimSpaceTest, TrimsAsciiAndUnicodeSpaceOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t admin\r\n", "admin"},
      {"\u3000管理员\u3000", "管理员"},
      {"\u00a0a b\u2009", "a b"},
      {"名字", "名字"},  // multi-byte letters at the ends are kept
      {"\u3000", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(TrimSpace(in), want) << in;
}

// Names are limited in characters, not bytes: a Chinese name of 100 characters fits.
TEST(CodePointsTest, CountsCharactersNotBytes) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0}, {"tunnel", 6}, {"隧道", 2}, {"aé😀", 3},
      {"\x80\x80", 0},  // stray continuation bytes start no character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(qv::CodePoints(in), want) << in;
}

// One sign is allowed. Trailing letters, a second sign or a value past the 64-bit range give no
// value, not a partial number.
TEST(ParseIDTest, DecimalSigned64BitOnly) {
  EXPECT_EQ(ParseID("42"), 42);
  EXPECT_EQ(ParseID("+7"), 7);
  EXPECT_EQ(ParseID("-3"), -3);
  EXPECT_FALSE(ParseID("").has_value());
  EXPECT_FALSE(ParseID("4x").has_value());
  EXPECT_FALSE(ParseID("+-3").has_value());
  EXPECT_FALSE(ParseID("99999999999999999999").has_value());
}

}  // namespace
}  // namespace qv::api
