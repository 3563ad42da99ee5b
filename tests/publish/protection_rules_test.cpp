// Who may pass the login in front of a hostname: addresses, mail domains, session length.
#include "publish/protection_rules.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "core/messages.h"

namespace qv::publish {
namespace {

// Runs lists of emails, domains and session lengths through CheckProtectionRules and compares the
// result with either the normalised rules or the exact refusal text. In the table test an empty
// refusal selects the success branch, so kept is read only for accepted rows. The later tests
// cover the cap on entries and call CheckSessionDuration directly with spellings it takes and
// refuses.
struct RulesCase {
  ProtectionRules input;
  ProtectionRules kept;  // empty lists and duration when refused
  std::string refusal;   // "" when taken
};

TEST(ProtectionRulesTest, KeepsPlausibleAddressesAndDomainsInOneForm) {
  const std::vector<RulesCase> cases = {
      {{{" Alice@Example.COM ", "alice@example.com", "b.o+b@mail.example.org"}, {}, ""},
       {{"alice@example.com", "b.o+b@mail.example.org"}, {}, "24h"},
       ""},
      {{{}, {"@Example.com", "example.com", "sub.example.org."}, " 6H "},
       {{}, {"example.com", "sub.example.org"}, "6h"},
       ""},
      {{{"x@bücher.example"}, {}, "90m"}, {{"x@xn--bcher-kva.example"}, {}, "1h30m"}, ""},
      {{{}, {}, ""}, {}, msg::kProtectionRulesRequired},
      {{{" "}, {""}, ""}, {}, msg::kProtectionRulesRequired},
      {{{"alice"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, "alice")},
      {{{"@example.com"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, "@example.com")},
      {{{".a@example.com"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, ".a@example.com")},
      {{{"a b@example.com"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, "a b@example.com")},
      {{{"a@example"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, "a@example")},
      {{{"a@1.2.3.4"}, {}, ""}, {}, fmt::format(msg::kProtectionBadEmail, "a@1.2.3.4")},
      {{{}, {"localhost"}, ""}, {}, fmt::format(msg::kProtectionBadDomain, "localhost")},
      {{{}, {"a@example.com"}, ""}, {}, fmt::format(msg::kProtectionBadDomain, "a@example.com")},
      {{{}, {"exa_mple.com"}, ""}, {}, fmt::format(msg::kProtectionBadDomain, "exa_mple.com")},
  };
  for (const auto& c : cases) {
    auto got = CheckProtectionRules(c.input);
    if (c.refusal.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, c.kept);
    } else {
      ASSERT_FALSE(got.has_value()) << c.refusal;
      EXPECT_EQ(got.error().text(), c.refusal);
      EXPECT_TRUE(got.error().Is(ErrorKind::kInvalid));
    }
  }
}

TEST(ProtectionRulesTest, CapsTheListAtFiftyEntriesInAll) {
  ProtectionRules input;
  for (int i = 0; i < 25; ++i) input.emails.push_back(fmt::format("u{}@example.com", i));
  for (int i = 0; i < 25; ++i) input.domains.push_back(fmt::format("d{}.example.com", i));
  // 25 emails and 25 domains make exactly 50, which still passes. The names all differ, so merging
  // duplicates cannot lower the count.
  EXPECT_TRUE(CheckProtectionRules(input).has_value());
  // The 51st entry is refused although neither list alone is longer than 26: the limit is on the
  // sum.
  input.domains.push_back("one-more.example.com");
  auto refused = CheckProtectionRules(input);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), fmt::format(msg::kProtectionTooManyRules, 50));
}

TEST(ProtectionRulesTest, SessionLengthsFromAQuarterHourToThirtyDays) {
  // Kept values are rewritten to hours and minutes: "60m" becomes "1h", "0h45m" drops its zero
  // hours, and 168h is not turned into days. Empty input gives 24h.
  const std::vector<std::pair<std::string, std::string>> taken = {
      {"", "24h"},     {"15m", "15m"}, {"1h", "1h"},       {"60m", "1h"},
      {"1h30m", "1h30m"}, {"168h", "168h"}, {"720h", "720h"}, {"0h45m", "45m"}};
  for (const auto& [input, kept] : taken) {
    auto got = CheckSessionDuration(input);
    ASSERT_TRUE(got.has_value()) << input;
    EXPECT_EQ(*got, kept) << input;
  }
  // 14m and 721h lie one step outside the range; most others fail on their form, such as minutes
  // before hours or a missing unit.
  for (const char* input : {"14m", "721h", "1d", "24", "h", "m", "30m1h", "1h 30m", "-1h", "1.5h",
                            "1000000h", "1s"}) {
    auto got = CheckSessionDuration(input);
    ASSERT_FALSE(got.has_value()) << input;
    EXPECT_EQ(got.error().text(), fmt::format(msg::kProtectionBadSession, input));
  }
}

}  // namespace
}  // namespace qv::publish
