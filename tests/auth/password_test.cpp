// bcrypt through libxcrypt: new "$2b$" hashes at cost 10, older forms verified, the
// 72-byte ceiling enforced instead of silently cutting the password.
#include "auth/password.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace qv::auth {
namespace {

TEST(Password, NewHashesAreCost10In2bForm) {
  auto hash = HashPassword("correct horse");
  ASSERT_OK(hash);
  EXPECT_EQ(hash->substr(0, 7), "$2b$10$");
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(CheckPassword(*hash, "correct horse"));
  EXPECT_FALSE(CheckPassword(*hash, "correct horsE"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  auto again = HashPassword("correct horse");
  ASSERT_OK(again);
  EXPECT_NE(*hash, *again);  // a fresh salt every time
}

TEST(Password, HashesMadeByOtherToolsVerify) {
  // The classic bcrypt test vector for "U*U" (cost 5), and the same digest under the
  // other prefixes, which share the algorithm for ASCII passwords.
  const std::string digest = "$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW";
  for (const char* prefix : {"$2a", "$2b", "$2y"}) {
    EXPECT_TRUE(CheckPassword(prefix + digest, "U*U")) << prefix;
    EXPECT_FALSE(CheckPassword(prefix + digest, "U*V")) << prefix;
  }
  EXPECT_TRUE(
      CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.VGOzA784oUp/Z0DY336zx7pLYAy0lwK", "U*U*"));
}

TEST(Password, SeventyTwoBytesAreTheCeiling) {
  const std::string at(72, 'p');
  auto hash = HashPassword(at);
  ASSERT_OK(hash);
  EXPECT_TRUE(CheckPassword(*hash, at));
  // bcrypt would read only the first 72 bytes; a longer password must not match.
  EXPECT_FALSE(CheckPassword(*hash, at + "x"));

  auto over = HashPassword(std::string(73, 'p'));
  ASSERT_FALSE(over.has_value());
  EXPECT_NE(over.error().text().find("72"), std::string::npos) << over.error().text();

  // Multi-byte characters count in bytes: 24 three-byte characters are 72 bytes.
  std::string chinese;
  for (int i = 0; i < 24; ++i) chinese += "密";
  EXPECT_TRUE(HashPassword(chinese).has_value());
  EXPECT_FALSE(HashPassword(chinese + "a").has_value());
}

TEST(Password, MalformedHashesAreMismatches) {
  const std::string cases[] = {
      "",
      "plain-text-password",
      "$2b$10$short",
      "$1$abcdefgh$abcdefghijklmnopqrstuv",  // MD5-crypt: not bcrypt
      "$2x$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
      "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOe",    // cut short
      "$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeWX",  // too long
      "$2b$99$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
  };
  for (const auto& hash : cases) EXPECT_FALSE(CheckPassword(hash, "U*U")) << hash;
}

TEST(Password, EmbeddedNulIsRefused) {
  EXPECT_FALSE(HashPassword(std::string("ab\0cd", 5)).has_value());
  auto hash = HashPassword("ab");
  ASSERT_OK(hash);
  EXPECT_FALSE(CheckPassword(*hash, std::string("ab\0cd", 5)));
}

}  // namespace
}  // namespace qv::auth
