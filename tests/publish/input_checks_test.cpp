// Service addresses, registrable domains, purge scopes and the mapping list's orphan mark.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/messages.h"
#include "publish/mapping_list.h"
#include "publish/purge_scope.h"
#include "publish/registrable_domain.h"
#include "publish/service_address.h"

namespace qv::publish {
namespace {

// A row fills in only what it needs: an accepted address leaves reason empty, and the last two
// members have defaults because few refusals use them.
struct ServiceCase {
  std::string input;
  std::string kept;    // "" when refused
  std::string reason;  // the refusal's message: formatted with the address, then `scheme`
  std::string shown = "";   // the address the refusal names, when not the input
  std::string scheme = "";  // the scheme a refusal of an unsupported one names
};

TEST(CheckServiceAddressTest, TakesTheConnectorsFormsAndRefusesTheRest) {
  // Accepted addresses are trimmed and their scheme lowered, while a trailing slash, path and
  // query stay as typed. An address with no scheme is taken as http. Ports run from 1 to 65535.
  // ssh may leave the port out, but tcp must have one. unix and http_status take no slashes after
  // the colon, and the status has its own refusals, at 99 and at 600.
  const std::vector<ServiceCase> cases = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {" HTTP://localhost:3000/ ", "http://localhost:3000/", ""},
      {"127.0.0.1:8080", "http://127.0.0.1:8080", ""},
      {"localhost", "http://localhost", ""},
      {"https://my_service.internal", "https://my_service.internal", ""},
      {"http://127.0.0.1:3000/?a=1&b=<b>x</b>", "http://127.0.0.1:3000/?a=1&b=<b>x</b>", ""},
      {"ssh://127.0.0.1:22", "ssh://127.0.0.1:22", ""},
      {"ssh://nas", "ssh://nas", ""},
      {"rdp://10.0.0.5:3389", "rdp://10.0.0.5:3389", ""},
      {"tcp://127.0.0.1:5432", "tcp://127.0.0.1:5432", ""},
      {"http://[::1]:8080", "http://[::1]:8080", ""},
      {"http://127.0.0.1:1", "http://127.0.0.1:1", ""},
      {"http://127.0.0.1:65535", "http://127.0.0.1:65535", ""},
      {"unix:/run/app.sock", "unix:/run/app.sock", ""},
      {"unix+tls:/run/app.sock", "unix+tls:/run/app.sock", ""},
      {"http_status:404", "http_status:404", ""},
      {"HTTP_STATUS:503", "http_status:503", ""},
      {"http://127.0.0.1:abc", "", msg::kServicePortInvalid},
      {"http://127.0.0.1:0", "", msg::kServicePortInvalid},
      {"http://127.0.0.1:65536", "", msg::kServicePortInvalid},
      {"http://127.0.0.1:", "", msg::kServicePortInvalid},
      {"http://127.0.0.1:-1", "", msg::kServicePortInvalid},
      {"127.0.0.1:99999", "", msg::kServicePortInvalid, "http://127.0.0.1:99999"},
      {"tcp://127.0.0.1", "", msg::kServicePortRequired},
      {"ftp://127.0.0.1:21", "", msg::kServiceSchemeUnsupported, "", "ftp"},
      {"SMB://nas", "", msg::kServiceSchemeUnsupported, "", "smb"},
      {"http://", "", msg::kServiceInvalid},
      {"http://:8080", "", msg::kServiceInvalid},
      {"http://a b:80", "", msg::kServiceInvalid},
      {"http://user@host:80", "", msg::kServiceInvalid},
      {"http://[::1", "", msg::kServiceInvalid},
      {"http://[zz]:80", "", msg::kServiceInvalid},
      {"unix:", "", msg::kServiceInvalid},
      {"http_status:", "", msg::kServiceStatusInvalid},
      {"http_status:99", "", msg::kServiceStatusInvalid},
      {"http_status:600", "", msg::kServiceStatusInvalid},
      {"http_status:abc", "", msg::kServiceStatusInvalid},
  };
  for (const auto& c : cases) {
    auto checked = CheckServiceAddress(c.input);
    if (c.kept.empty()) {
      ASSERT_FALSE(checked.has_value()) << c.input << " -> " << *checked;
      EXPECT_TRUE(checked.error().Is(ErrorKind::kInvalid)) << c.input;
      EXPECT_EQ(checked.error().text(),
                fmt::format(fmt::runtime(c.reason), c.shown.empty() ? c.input : c.shown, c.scheme));
    } else {
      ASSERT_TRUE(checked.has_value()) << c.input << ": " << checked.error().text();
      EXPECT_EQ(*checked, c.kept) << c.input;
    }
  }
}

TEST(CheckServiceAddressTest, TheRefusalOfABadPortNamesTheAddress) {
  auto checked = CheckServiceAddress("http://127.0.0.1:abc");
  ASSERT_FALSE(checked.has_value());
  // Formats the message constant directly, so fmt can check it at compile time, and no table
  // column stands between the input and the expected text.
  EXPECT_EQ(checked.error().text(),
            fmt::format(msg::kServicePortInvalid, "http://127.0.0.1:abc"));
}

TEST(RegistrableDomainTest, TheSuffixOfTheIcannListAndOneLabelMore) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"www.example.com", "example.com"},
      {"example.com", "example.com"},
      {"a.b.c.example.com", "example.com"},
      {"www.example.co.uk", "example.co.uk"},
      {"shop.example.com.cn", "example.com.cn"},
      {"blog.user.github.io", "github.io"},  // a private suffix is no registry's
      {"xn--bcher-kva.example", "xn--bcher-kva.example"},
      {"a.xn--fiqs8s", "a.xn--fiqs8s"},
      {"x.y.unknowntld", "y.unknowntld"},
      {"co.uk", ""},
      {"com", ""},
  };
  for (const auto& [host, domain] : cases) {
    auto found = RegistrableDomain(host);
    if (domain.empty()) {
      ASSERT_FALSE(found.has_value()) << host << " -> " << *found;
      // The message has two places for the name, and both take the host that was asked about.
      EXPECT_EQ(found.error().text(), fmt::format(msg::kDomainIsPublicSuffix, host, host));
    } else {
      ASSERT_TRUE(found.has_value()) << host << ": " << found.error().text();
      EXPECT_EQ(*found, domain) << host;
    }
  }
}

TEST(CheckPurgeScopeTest, EveryUrlAndHostInsideTheZone) {
  // With no URLs and no hosts there is nothing outside the zone, so the check passes.
  EXPECT_TRUE(CheckPurgeScope("example.com", {}, {}).has_value());
  // Blank entries name no host, so they are let through here.
  EXPECT_TRUE(CheckPurgeScope("example.com", {" "}, {""}).has_value());  // Cloudflare's to refuse
  // The zone itself, a name below it and a host in mixed case all count as inside; path and query
  // play no part.
  EXPECT_TRUE(CheckPurgeScope("example.com",
                              {"https://example.com/a.css", "https://www.Example.com/x?y=1"},
                              {"cdn.example.com"})
                  .has_value());
  // The bad entry is the last of its list in each row, because the expected message below is built
  // from back(); a new row must keep to that. The second and third rows hold the zone's name at
  // the end and at the start of a longer one, which must not count as inside. Text that isn't a
  // URL is refused with the same message.
  const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> refused = {
      {{"https://example.com/a", "https://other.example/b"}, {}},
      {{"https://notexample.com/"}, {}},
      {{"https://example.com.evil.net/"}, {}},
      {{"not a url"}, {}},
      {{}, {"other.example"}},
  };
  for (const auto& [urls, hosts] : refused) {
    auto checked = CheckPurgeScope("example.com", urls, hosts);
    ASSERT_FALSE(checked.has_value());
    EXPECT_TRUE(checked.error().Is(ErrorKind::kInvalid));
    // A row fills one of the two lists, so the bad entry comes from the URLs if there are any and
    // from the hosts otherwise.
    const std::string& first_bad = urls.empty() ? hosts.back() : urls.back();
    EXPECT_EQ(checked.error().text(),
              fmt::format(msg::kPurgeUrlOutsideZone, first_bad, "example.com"));
  }
}

TEST(MappingListJsonTest, MarksTheMappingsOfUnboundDomains) {
  std::vector<store::Domain> domains(1);
  domains[0].id = 1, domains[0].name = "example.com";
  std::vector<store::Mapping> mappings(4);
  mappings[0].id = 4, mappings[0].hostname = "a.example.com", mappings[0].domain_id = 1;
  // No domain is recorded, but the name lies below example.com, so the mapping still belongs to it
  // and isn't an orphan.
  mappings[1].id = 3, mappings[1].hostname = "b.example.com", mappings[1].domain_id = 0;
  // Domain 9 isn't in the list and no bound name fits the hostname, so both ways of finding a
  // domain fail.
  mappings[2].id = 2, mappings[2].hostname = "c.example.org", mappings[2].domain_id = 9;
  // Contains the bound name but doesn't end with it, so it is an orphan.
  mappings[3].id = 1, mappings[3].hostname = "example.com.evil.net", mappings[3].domain_id = 0;
  const auto list = nlohmann::json::parse(MappingListJson(mappings, domains));
  ASSERT_EQ(list.size(), 4u);
  std::vector<bool> orphans;
  // The list keeps the order of the mappings passed in, and the expected marks are compared by
  // position.
  for (const auto& m : list) orphans.push_back(m["orphan"].get<bool>());
  EXPECT_EQ(orphans, (std::vector<bool>{false, false, true, true}));
  // The record's members come first, in the record's order, the mark last.
  EXPECT_TRUE(MappingListJson({mappings[0]}, domains).starts_with(R"([{"id":4,"hostname":)"));
  // Compared as raw text because a parsed nlohmann object sorts its keys, which would hide the
  // order of the members. The orphan mark is followed by protected.
  EXPECT_TRUE(MappingListJson({mappings[0]}, domains).ends_with(R"(,"orphan":false,"protected":false}])"));
  // No mappings gives an empty array, not null, so a caller can loop over the result without a
  // special case.
  EXPECT_EQ(MappingListJson({}, domains), "[]");
}

}  // namespace
}  // namespace qv::publish
