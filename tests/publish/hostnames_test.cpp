// Hostnames against bound domains, and generated names.
#include "publish/hostnames.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "core/text.h"

namespace qv::publish {
namespace {

// The trim takes in the newline that a paste may leave at the end, not just spaces.
TEST(NormaliseHostnameTest, TrimsAndLowerCases) {
  EXPECT_EQ(NormaliseHostname("  App.Example.COM\n"), "app.example.com");
  EXPECT_EQ(NormaliseHostname(""), "");
}

// Each case: what the operator typed, and the kept form ("" when refused).
TEST(CheckHostnameTest, KeepsHostnamesAndRefusesTheRest) {
  // Names come back trimmed, in lower case, without the final dot and in their xn-- form. The rows
  // of 63 and 64 letters sit on either side of the longest label DNS allows. A name whose last
  // label is all digits is refused, and IPv4 addresses with it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"app.example.com", "app.example.com"},
      {"  App.Example.COM ", "app.example.com"},
      {"app.example.com.", "app.example.com"},
      {"a-b.c1.example.com", "a-b.c1.example.com"},
      {"1.example.com", "1.example.com"},
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"bücher.example", "xn--bcher-kva.example"},
      {"BÜCHER.example", "xn--bcher-kva.example"},
      {"中文.example.com", "xn--fiq228c.example.com"},
      {"例え.テスト", "xn--r8jz45g.xn--zckzah"},
      {std::string(63, 'a') + ".example.com", std::string(63, 'a') + ".example.com"},
      {"bad two.example.com", ""},
      {"bad_two.example.com", ""},
      {"-app.example.com", ""},
      {"app-.example.com", ""},
      {"app..example.com", ""},
      {".example.com", ""},
      {"*.example.com", ""},
      {"app.example.com/", ""},
      {"http://app.example.com", ""},
      {"127.0.0.1", ""},
      {"example.123", ""},
      {"", ""},
      {".", ""},
      {std::string(64, 'a') + ".example.com", ""},
      {"a\x01b.example.com", ""},
  };
  for (const auto& [input, kept] : cases) {
    auto checked = CheckHostname(input);
    if (kept.empty()) {
      // The value is streamed only when the assertion fails, which means there is a value to
      // print. Reading it anywhere else in this branch would be undefined.
      ASSERT_FALSE(checked.has_value()) << input << " -> " << *checked;
      EXPECT_TRUE(checked.error().Is(ErrorKind::kInvalid)) << input;
      // The message must speak of the hostname, whichever rule refused it.
      EXPECT_NE(checked.error().text().find("主机名"), std::string::npos) << input;
    } else {
      ASSERT_TRUE(checked.has_value()) << input << ": " << checked.error().text();
      EXPECT_EQ(*checked, kept) << input;
    }
  }
}

TEST(CheckHostnameTest, AtMost253CharactersInAll) {
  // Four labels of 62 and dots: 251 characters, then 253 and 255.
  const std::string label(62, 'a');
  // Each label is below the limit of 63, so it is the total length alone that can cause a refusal
  // here.
  const std::string name = label + "." + label + "." + label + "." + label;
  EXPECT_TRUE(CheckHostname(name).has_value());
  // Two more characters bring the name to exactly 253, the longest still accepted.
  EXPECT_TRUE(CheckHostname("b." + name).has_value());
  EXPECT_FALSE(CheckHostname("bcd." + name).has_value());
}

TEST(CheckHostnameTest, TheRefusalNamesTheInput) {
  auto checked = CheckHostname("bad two.example.com");
  ASSERT_FALSE(checked.has_value());
  // The message quotes the name as typed, so the operator can recognise it.
  EXPECT_EQ(checked.error().text(), fmt::format(msg::kHostnameInvalid, "bad two.example.com"));
}

TEST(HostnameFromPastedTest, ReadsTheHostOfWhatWasPasted) {
  // Scheme, user and password, port, path, query and fragment are dropped before the host is
  // checked. A leading "*." is dropped too, though CheckHostname refuses it. In "example.com:8080"
  // the part before the colon is the host, not a scheme. IP addresses are refused in either form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://www.example.com/", "www.example.com"},
      {" HTTPS://User:pw@Www.Example.com:8443/a/b?c=d#e ", "www.example.com"},
      {"www.example.com/path", "www.example.com"},
      {"example.com:8080", "example.com"},
      {"*.example.com", "example.com"},
      {"https://bücher.example/", "xn--bcher-kva.example"},
      {"example.com?x", "example.com"},
      {"", ""},
      {"https://", ""},
      {"http://[::1]:80/", ""},
      {"not a name", ""},
      {"https://127.0.0.1/", ""},
  };
  for (const auto& [input, host] : cases) {
    auto read = HostnameFromPasted(input);
    if (host.empty()) {
      ASSERT_FALSE(read.has_value()) << input << " -> " << *read;
      // The refusal quotes the whole pasted text, trimmed, not the host that was read from it.
      EXPECT_EQ(read.error().text(), fmt::format(msg::kDomainLookupInvalid, TrimSpace(input)));
    } else {
      ASSERT_TRUE(read.has_value()) << input << ": " << read.error().text();
      EXPECT_EQ(*read, host) << input;
    }
  }
}

TEST(BelongsToTest, EqualOrBelowWithADot) {
  EXPECT_TRUE(BelongsTo("Shop.Example.com", "example.COM"));
  EXPECT_TRUE(BelongsTo("example.com", "example.com"));
  // Ends in the same letters but has no dot before them. A plain comparison of endings would
  // wrongly accept it.
  EXPECT_FALSE(BelongsTo("xexample.com", "example.com"));
  EXPECT_FALSE(BelongsTo("example.com", "shop.example.com"));
}

TEST(LongestBoundDomainTest, TheLongestMatchingNameWins) {
  std::vector<store::Domain> domains(3);
  domains[0].name = "example.com";
  domains[1].name = "shop.example.com";
  domains[2].name = "example.org";
  // Both bound names match here, and the longer wins although it comes second in the list. The
  // result points into the caller's vector, so it lasts only as long as that vector is left
  // unchanged.
  EXPECT_EQ(LongestBoundDomain(domains, "a.shop.example.com"), &domains[1]);
  EXPECT_EQ(LongestBoundDomain(domains, "a.example.com"), &domains[0]);
  EXPECT_EQ(LongestBoundDomain(domains, "example.net"), nullptr);
}

TEST(DomainOfMappingTest, TheRecordedDomainElseTheLongestBoundName) {
  std::vector<store::Domain> domains(2);
  domains[0].id = 1, domains[0].name = "example.com";
  domains[1].id = 2, domains[1].name = "example.org";
  store::Mapping m;
  m.hostname = "a.example.com";
  m.domain_id = 2;  // recorded: wins even though the name says otherwise
  EXPECT_EQ(DomainOfMapping(m, domains), &domains[1]);
  // No domain in the list has id 7, so the recorded id leads nowhere and the hostname is matched
  // instead, which finds example.com.
  m.domain_id = 7;  // unbound: the name decides
  EXPECT_EQ(DomainOfMapping(m, domains), &domains[0]);
  m.hostname = "a.example.net";  // neither: an orphan
  EXPECT_EQ(DomainOfMapping(m, domains), nullptr);
}

TEST(RandomSuffixTest, FourLowerCaseUrlSafeCharacters) {
  // The result is random, so a single draw could miss a wrong character; fifty draws give 200
  // characters to look at.
  for (int i = 0; i < 50; ++i) {
    auto s = RandomSuffix(4);
    // Generation can fail, so the result is checked before it is read.
    ASSERT_TRUE(s.has_value());
    ASSERT_EQ(s->size(), 4u);
    for (char c : *s) {
      EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_') << *s;
    }
  }
}

}  // namespace
}  // namespace qv::publish
