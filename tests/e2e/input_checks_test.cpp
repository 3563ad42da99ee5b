// What the server checks before anything is written: hostnames and services of mappings,
// purge URLs against their zone; the read-only domain lookup; the mapping list's entity
// tag and its mark of mappings whose domain was unbound.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/messages.h"
#include "publishing_fixture.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Sends eight bad creates and updates, then shows that nothing moved: the fake Cloudflare saw no
// request, the existing mapping reads the same byte for byte, and the list still has one entry.
TEST_F(PublishingTest, RefusedHostnamesAndServicesReachNoCloudflare) {
  auto kept = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(kept.status, 200) << kept.body;
  const std::string path = "/api/mappings/" + std::to_string(kept.Json()["id"].get<int64_t>());
  const std::string before = api_.Get(path).body;
  // Creating the mapping publishes it through the fake, so the log is emptied here; otherwise the
  // zero expected below would count that work too.
  cf_.ClearRequests();

  struct Case {
    std::string method, target;
    json body;
    std::string error;
  };
  auto create = [&](const std::string& hostname, const std::string& service) {
    return json{{"hostname", hostname}, {"service", service}, {"domain_id", domain_id_}};
  };
  const std::vector<Case> cases = {
      {"POST", "/api/mappings", create("bad two.example.com", "127.0.0.1:1"),
       fmt::format(msg::kHostnameInvalid, "bad two.example.com")},
      {"POST", "/api/mappings", create("-a.example.com", "127.0.0.1:1"),
       fmt::format(msg::kHostnameInvalid, "-a.example.com")},
      {"POST", "/api/mappings", create("x.example.com", "http://127.0.0.1:abc"),
       fmt::format(msg::kServicePortInvalid, "http://127.0.0.1:abc")},
      {"POST", "/api/mappings", create("x.example.com", "http://127.0.0.1:70000"),
       fmt::format(msg::kServicePortInvalid, "http://127.0.0.1:70000")},
      {"POST", "/api/mappings", create("x.example.com", "ftp://127.0.0.1:21"),
       fmt::format(msg::kServiceSchemeUnsupported, "ftp://127.0.0.1:21", "ftp")},
      {"PUT", path, json{{"hostname", "bad two.example.com"}},
       fmt::format(msg::kHostnameInvalid, "bad two.example.com")},
      {"PUT", path, json{{"service", "http://127.0.0.1:abc"}},
       fmt::format(msg::kServicePortInvalid, "http://127.0.0.1:abc")},
      {"POST", path, json{{"service", "tcp://127.0.0.1"}, {"enabled", false}},
       fmt::format(msg::kServicePortRequired, "tcp://127.0.0.1")},
  };
  for (const auto& c : cases) {
    auto res = api_.Do(c.method, c.target, c.body.dump());
    EXPECT_EQ(res.status, 400) << c.method << " " << c.body << " " << res.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.method << " " << c.body;
  }
  EXPECT_EQ(cf_.Requests().size(), 0u);
  EXPECT_EQ(api_.Get(path).body, before);
  EXPECT_EQ(api_.Get("/api/mappings").Json().size(), 1u);
}

// The name is lowercased and its non-ASCII label encoded before publishing: Bücher keeps its plain
// letters as xn--bcher, and -kva encodes the ü and its place. The answer, the CNAME and the
// ingress rule must agree on that form.
TEST_F(PublishingTest, AnInternationalisedHostnameIsPublishedInPunycode) {
  auto created = CreateMapping("Bücher.Example.com", "http_status:404");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.Json()["hostname"], "xn--bcher-kva.example.com");
  EXPECT_EQ(created.Json()["service"], "http_status:404");
  EXPECT_TRUE(cf_.FindRecord(zone_id_, "xn--bcher-kva.example.com", "CNAME").has_value());
  // Rules are tried from the top, so the catch-all has to stay behind the new rule.
  EXPECT_EQ(Ingress(DefaultTunnelID()),
            (Rules{{"xn--bcher-kva.example.com", "http_status:404"}, kCatchAll}));
}

TEST_F(PublishingTest, DomainLookupReducesPastedTextAndAsksWithoutWriting) {
  // other.org is in the account but not bound in the panel, so the third case tells in_account and
  // bound apart.
  cf_.AddZone("other.org", kAccount);
  cf_.ClearRequests();
  struct Case {
    std::string query;  // as sent, escaped
    std::string input, hostname, domain;
    bool bound, in_account;
  };
  const std::vector<Case> cases = {
      {"https%3A%2F%2Fwww.example.com%2F", "https://www.example.com/", "www.example.com",
       "example.com", true, true},
      {"Shop.Example.com", "Shop.Example.com", "shop.example.com", "example.com", true, true},
      {"a.b.other.org:8443", "a.b.other.org:8443", "a.b.other.org", "other.org", false, true},
      {"www.new.co.uk", "www.new.co.uk", "www.new.co.uk", "new.co.uk", false, false},
  };
  for (const auto& c : cases) {
    auto res = api_.Get("/api/domains/lookup?name=" + c.query);
    ASSERT_EQ(res.status, 200) << c.query << " " << res.body;
    // nlohmann::json sorts object keys, so dump() gives compact text in key order. Comparing it
    // with the raw body, newline included, pins the format as well as the values.
    json want = {{"account_error", nullptr}, {"bound", c.bound},
                 {"domain", c.domain},       {"domain_id", nullptr},
                 {"hostname", c.hostname},   {"in_account", c.in_account},
                 {"input", c.input}};
    if (c.bound) want["domain_id"] = domain_id_;
    EXPECT_EQ(res.body, want.dump() + "\n") << c.query;
  }
  // One zone search by name per lookup, and nothing created or changed.
  const auto searches = cf_.Requests("GET", "/zones");
  ASSERT_EQ(searches.size(), cases.size());
  EXPECT_EQ(searches[3].params.at("name"), "new.co.uk");
  EXPECT_EQ(cf_.Requests().size(), cases.size());

  // The + decodes to a space, and the messages quote the decoded text rather than the escaped
  // query. An IP address is refused because it belongs to no domain.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"co.uk", fmt::format(msg::kDomainIsPublicSuffix, "co.uk", "co.uk")},
      {"not+a+name", fmt::format(msg::kDomainLookupInvalid, "not a name")},
      {"https%3A%2F%2F127.0.0.1%2F", fmt::format(msg::kDomainLookupInvalid, "https://127.0.0.1/")},
      {"", msg::kDomainNameRequired},
  };
  for (const auto& [query, error] : refused) {
    auto res = api_.Get("/api/domains/lookup?name=" + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.ErrorText(), error) << query;
  }
  EXPECT_EQ(api_.Get("/api/domains/lookup").status, 400);
  // The count is still four, so the refused lookups and the one without a name parameter stopped
  // before any zone search.
  EXPECT_EQ(cf_.Requests().size(), cases.size());
  EXPECT_EQ(panel_->client().Get("/api/domains/lookup?name=example.com").status, 401);
}

// The binding is known without Cloudflare, so a missing credential must not fail the lookup.
// in_account is null rather than false, because the account could not be asked.
TEST_F(PublishingTest, DomainLookupWithoutCloudflareStillAnswersTheBinding) {
  ASSERT_TRUE(OpenStore()->SetCredential({"", "", "", ""}).has_value());
  auto res = api_.Get("/api/domains/lookup?name=www.example.com");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Json()["bound"], true);
  EXPECT_TRUE(res.Json()["in_account"].is_null());
  EXPECT_EQ(res.Json()["account_error"], msg::kNoApiToken);
}

TEST_F(PublishingTest, MappingListAnswers304ToItsOwnTag) {
  ASSERT_EQ(CreateMapping("a.example.com", "127.0.0.1:3000").status, 200);
  auto first = api_.Get("/api/mappings");
  ASSERT_EQ(first.status, 200);
  const std::string tag = first.Header("ETag");
  // The size counts the two quotes, which leaves 64 characters between them.
  ASSERT_TRUE(tag.starts_with("\"") && tag.ends_with("\"") && tag.size() == 66) << tag;

  // If-None-Match compares weakly, so the W/ form matches too, as do the tag inside a list and the
  // star, which stands for any current answer. A 304 has no body but repeats the tag.
  for (const std::string& header : {tag, "W/" + tag, "\"other\", " + tag, std::string("*")}) {
    auto again = api_.Get("/api/mappings", {{"If-None-Match", header}});
    EXPECT_EQ(again.status, 304) << header;
    EXPECT_EQ(again.body, "") << header;
    EXPECT_EQ(again.Header("ETag"), tag) << header;
  }
  EXPECT_EQ(api_.Get("/api/mappings", {{"If-None-Match", "\"other\""}}).status, 200);

  // A change makes a new tag, and the old one no longer matches.
  ASSERT_EQ(CreateMapping("b.example.com", "127.0.0.1:3001").status, 200);
  auto changed = api_.Get("/api/mappings", {{"If-None-Match", tag}});
  EXPECT_EQ(changed.status, 200);
  EXPECT_NE(changed.Header("ETag"), tag);
  EXPECT_EQ(changed.Json().size(), 2u);
}

TEST_F(PublishingTest, UnbindingMarksTheMappingsAndTheDriftCheckNamesThem) {
  auto created = CreateMapping("app.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200) << created.body;
  auto listed = api_.Get("/api/mappings");
  EXPECT_EQ(listed.Json()[0]["orphan"], false);
  const std::string tag = listed.Header("ETag");

  ASSERT_EQ(api_.Do("DELETE", "/api/domains/" + std::to_string(domain_id_)).status, 200);
  // Sending the old tag shows that the tag covers the orphan mark. If it did not, this would
  // answer 304 and a client would go on showing the mapping as bound.
  auto after = api_.Get("/api/mappings", {{"If-None-Match", tag}});
  ASSERT_EQ(after.status, 200);
  EXPECT_EQ(after.Json()[0]["orphan"], true);
  EXPECT_EQ(after.Json()[0]["domain_id"], domain_id_);

  auto drift = api_.Get("/api/insight/drift").Json();
  std::vector<std::string> kinds;
  for (const auto& item : drift["items"]) kinds.push_back(item["kind"]);
  EXPECT_EQ(kinds, std::vector<std::string>{"mapping_domain_unbound"}) << drift;
  const std::string id = drift["items"][0]["id"];
  auto repair = api_.Post("/api/insight/drift/repair", json{{"ids", {id}}}.dump());
  // A repair that cannot be done is still answered with 200; the refusal is listed under failed
  // for the item concerned.
  ASSERT_EQ(repair.status, 200) << repair.body;
  EXPECT_EQ(repair.Json()["failed"][0]["error"], msg::kDriftMappingDomainUnboundRepair);

  // Bound again, the mapping is no orphan.
  ASSERT_EQ(api_.Post("/api/domains", R"({"name": "example.com"})").status, 200);
  EXPECT_EQ(api_.Get("/api/mappings").Json()[0]["orphan"], false);
}

TEST_F(PublishingTest, PurgeUrlsOutsideTheZoneAreRefusedBeforeCloudflare) {
  // One foreign URL spoils the whole request, even beside a good one. example.com.evil.net begins
  // with the zone's name but ends elsewhere, so a prefix test would let it through. Hosts follow
  // the same rule.
  const std::vector<json> refused = {
      {{"zone_id", zone_id_}, {"urls", {"https://example.com/a.css", "https://other.example/b"}}},
      {{"zone_id", zone_id_}, {"urls", {"https://example.com.evil.net/"}}},
      {{"zone_id", zone_id_}, {"hosts", {"other.example"}}},
  };
  for (const auto& body : refused) {
    auto res = api_.Post("/api/cache/purge", body.dump());
    EXPECT_EQ(res.status, 400) << body;
    EXPECT_TRUE(res.ErrorText().ends_with(
        "不属于所选域名 example.com：只能清除该域名及其子域名下的缓存"))
        << res.ErrorText();
  }
  // Only purge calls are counted, so a read from Cloudflare on the way to the refusal would not
  // fail the test.
  EXPECT_EQ(cf_.RequestCount("*", "**purge_cache"), 0);

  auto inside = api_.Post(
      "/api/cache/purge",
      json{{"zone_id", zone_id_}, {"urls", {"https://www.example.com/a.css"}}}.dump());
  EXPECT_EQ(inside.status, 200) << inside.body;
  EXPECT_EQ(cf_.Purges(zone_id_).size(), 1u);
}

}  // namespace
}  // namespace qv::testing
