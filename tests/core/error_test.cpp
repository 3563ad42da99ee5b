/*
 * Checks that wrapping an error puts the new text in front of the old one, that kind checks still
 * reach the innermost error through the wrapping, and that matching text alone gives no kind.
 */
#include "core/error.h"

#include <gtest/gtest.h>

namespace qv {
namespace {

TEST(Error, KindsSurviveWrappingAndTextsNest) {
  Error inner = Error::Wrap("decode", Error::NotFound());
  Error outer = Error::Wrap("写入 DNS 失败", inner);
  EXPECT_EQ(outer.text(), "写入 DNS 失败: decode: not found");
  EXPECT_TRUE(outer.Is(ErrorKind::kNotFound));
  EXPECT_FALSE(outer.Is(ErrorKind::kDuplicate));
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->text(), "decode: not found");

  Error dup = Error::WrapText("duplicate: 主机名 a.example.com 已存在", Error::Duplicate());
  EXPECT_TRUE(dup.Is(ErrorKind::kDuplicate));
  EXPECT_FALSE(Error("not found").Is(ErrorKind::kNotFound));  // identity, not text
}

}  // namespace
}  // namespace qv
