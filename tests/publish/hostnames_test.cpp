// Hostnames against bound domains, and generated names.
#include "publish/hostnames.h"

#include <gtest/gtest.h>

namespace qv::publish {
namespace {

TEST(NormaliseHostnameTest, TrimsAndLowerCases) {
  EXPECT_EQ(NormaliseHostname("  App.Example.COM\n"), "app.example.com");
  EXPECT_EQ(NormaliseHostname(""), "");
}

TEST(BelongsToTest, EqualOrBelowWithADot) {
  EXPECT_TRUE(BelongsTo("Shop.Example.com", "example.COM"));
  EXPECT_TRUE(BelongsTo("example.com", "example.com"));
  EXPECT_FALSE(BelongsTo("xexample.com", "example.com"));
  EXPECT_FALSE(BelongsTo("example.com", "shop.example.com"));
}

TEST(LongestBoundDomainTest, TheLongestMatchingNameWins) {
  std::vector<store::Domain> domains(3);
  domains[0].name = "example.com";
  domains[1].name = "shop.example.com";
  domains[2].name = "example.org";
  EXPECT_EQ(LongestBoundDomain(domains, "a.shop.example.com"), &domains[1]);
  EXPECT_EQ(LongestBoundDomain(domains, "a.example.com"), &domains[0]);
  EXPECT_EQ(LongestBoundDomain(domains, "example.net"), nullptr);
}

TEST(RandomSuffixTest, FourLowerCaseUrlSafeCharacters) {
  for (int i = 0; i < 50; ++i) {
    auto s = RandomSuffix(4);
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 4u);
    for (char c : *s) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') << *s;
    }
  }
}

}  // namespace
}  // namespace qv::publish
