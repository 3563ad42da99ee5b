// The login in front of a hostname end to end: Cloudflare Access applications and reusable
// policies made, changed and removed through the real server against the fake account.
#include <fmt/core.h>

#include <thread>

#include "core/messages.h"
#include "e2e/publishing_fixture.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Tests act through the panel's API and then look at up to three places: the panel's answer, the
// applications and policies the fake account holds, and the requests it recorded. ClearRequests()
// marks where the recording of interest begins, so it has to come after the setup and before the
// step under test.
class ProtectionTest : public PublishingTest {
 protected:
  // A published mapping's id.
  int64_t Publish(const std::string& hostname) {
    auto res = CreateMapping(hostname, "127.0.0.1:8080");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("id", int64_t{0});
  }

  static std::string Path(int64_t id) {
    return "/api/mappings/" + std::to_string(id) + "/protection";
  }

  // Hands back the raw response without checking it, because many tests expect a refusal.
  HttpResponse Protect(int64_t id, const json& body) { return api_.Put(Path(id), body.dump()); }

  // The "protected" flag of each mapping in the list, by hostname.
  std::map<std::string, bool> ListFlags() {
    std::map<std::string, bool> flags;
    const json list = api_.Get("/api/mappings").Json();
  for (const auto& m : list) {
      flags[m["hostname"]] = m["protected"];
    }
    return flags;
  }

  // The rules of the include list as ["email:a@x", "email_domain:x"].
  static std::vector<std::string> Includes(const json& policy) {
    // A rule is an object with one key, the type, whose value holds the parameter. {"email":
    // {"email": "a@x"}} becomes "email:a@x" and {"email_domain": {"domain": "x"}} becomes
    // "email_domain:x". Any other type still leaves an entry such as "everyone:", so a rule nobody
    // asked for shows up in a comparison.
    std::vector<std::string> out;
    for (const auto& rule : policy["include"]) {
      for (const auto& [type, params] : rule.items()) {
        out.push_back(type + ":" + params.value(type == "email_domain" ? "domain" : "email", ""));
      }
    }
    return out;
  }

  // Counts what was newly made since the last ClearRequests(). Zero after an edit means the
  // existing objects were changed in place.
  int Creations() {
    return cf_.RequestCount("POST", "/accounts/*/access/apps") +
           cf_.RequestCount("POST", "/accounts/*/access/policies");
  }
};

TEST_F(ProtectionTest, TurningOnMakesThePolicyFirstThenTheAppForExactlyThatHostname) {
  const int64_t id = Publish("app.example.com");
  // A second mapping that is never protected, to show at the end that the login covers one
  // hostname only.
  Publish("open.example.com");
  // Forgets what publishing sent, so the POSTs collected below stem from turning the login on.
  cf_.ClearRequests();
  // The input is untidy on purpose: the first address, trimmed and lowered, equals the second, so
  // two addresses remain of three. The domain loses its "@" and its capitals.
  auto res = Protect(id, {{"emails", {" Alice@Example.com", "alice@example.com", "bob@example.com"}},
                          {"domains", {"@Team.Example.org"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  const json answer = res.Json();
  EXPECT_EQ(answer["protected"], true);
  EXPECT_EQ(answer["emails"], json({"alice@example.com", "bob@example.com"}));
  EXPECT_EQ(answer["domains"], json({"team.example.org"}));
  // The request named no duration, so this is the default.
  EXPECT_EQ(answer["session_duration"], "24h");

  // The one-time PIN provider, then the policy, then the application naming it.
  std::vector<std::string> order;
  for (const auto& r : cf_.Requests()) {
    // Keeps the last part of the path: "/accounts/x/access/policies" becomes "policies".
    if (r.method == "POST") order.push_back(r.path.substr(r.path.rfind('/') + 1));
  }
  // The order follows from the references: the application names the provider in allowed_idps and
  // the policy by id, so both need their ids first. The exact comparison also rules out further
  // POSTs.
  EXPECT_EQ(order, (std::vector<std::string>{"identity_providers", "policies", "apps"}));
  const auto policy = cf_.Requests("POST", "/accounts/*/access/policies").at(0).Json();
  EXPECT_EQ(policy["decision"], "allow");
  EXPECT_EQ(Includes(policy), (std::vector<std::string>{"email:alice@example.com",
                                                        "email:bob@example.com",
                                                        "email_domain:team.example.org"}));
  const auto idps = cf_.IdentityProviders();
  // The account began without a provider, so exactly one must have been made.
  ASSERT_EQ(idps.size(), 1u);
  EXPECT_EQ(idps[0].type, "onetimepin");
  const auto app = cf_.Requests("POST", "/accounts/*/access/apps").at(0).Json();
  EXPECT_EQ(app["type"], "self_hosted");
  EXPECT_EQ(app["domain"], "app.example.com");
  // One destination with the bare hostname: no wildcard and no path, and nothing of
  // open.example.com.
  EXPECT_EQ(app["destinations"], json::parse(R"([{"type":"public","uri":"app.example.com"}])"));
  EXPECT_EQ(app["allowed_idps"], json({idps[0].id}));
  EXPECT_EQ(app["session_duration"], "24h");
  EXPECT_EQ(app["policies"], json({{{"id", answer["policy_id"]}, {"precedence", 1}}}));
  EXPECT_TRUE(cf_.AccessApp(answer["app_id"].get<std::string>()).has_value());

  // A later read gives the same as the answer to the change, ids and cleaned-up rules included.
  EXPECT_EQ(api_.Get(Path(id)).Json(), answer);
  EXPECT_EQ(ListFlags(), (std::map<std::string, bool>{{"app.example.com", true},
                                                       {"open.example.com", false}}));
}

TEST_F(ProtectionTest, EditingReplacesBothAndTurningOffDeletesBoth) {
  const int64_t id = Publish("app.example.com");
  auto on = Protect(id, {{"emails", {"alice@example.com"}}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string app_id = on.Json()["app_id"], policy_id = on.Json()["policy_id"];
  cf_.ClearRequests();

  // The body names domains only. Since an edit replaces the whole rule set, the earlier e-mail
  // address must be gone and not merged in.
  auto edited = Protect(id, {{"domains", {"example.org"}}, {"session_duration", "90m"}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  // 90 minutes come back in the normal form of hours and minutes, and the application further down
  // carries the same text.
  EXPECT_EQ(edited.Json()["session_duration"], "1h30m");
  EXPECT_EQ(edited.Json()["app_id"], app_id);
  EXPECT_EQ(Creations(), 0);
  // One PUT each on the known ids: the application keeps its identity, and no moment arises in
  // which the hostname has none.
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/access/policies/" + policy_id), 1);
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/access/apps/" + app_id), 1);
  EXPECT_EQ(Includes(*cf_.AccessPolicy(policy_id)),
            (std::vector<std::string>{"email_domain:example.org"}));
  EXPECT_EQ((*cf_.AccessApp(app_id))["session_duration"], "1h30m");

  // Switching the mapping off keeps its login.
  ASSERT_EQ(api_.Put("/api/mappings/" + std::to_string(id), R"({"enabled": false})").status, 200);
  // Disabling a mapping must not touch the application; were it removed here, enabling the mapping
  // again would publish the hostname without a login.
  EXPECT_TRUE(cf_.AccessApp(app_id).has_value());
  EXPECT_EQ(api_.Get(Path(id)).Json()["protected"], true);

  auto off = api_.Do("DELETE", Path(id));
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_TRUE(cf_.AccessApps().empty());
  EXPECT_TRUE(cf_.AccessPolicies().empty());
  EXPECT_EQ(api_.Get(Path(id)).Json()["protected"], false);
  EXPECT_EQ(ListFlags()["app.example.com"], false);
  EXPECT_EQ(api_.Do("DELETE", Path(id)).status, 200);  // nothing to turn off
}

TEST_F(ProtectionTest, TurningOffKeepsAPolicyAnotherApplicationStillUses) {
  const int64_t id = Publish("app.example.com");
  auto on = Protect(id, {{"emails", {"alice@example.com"}}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string policy_id = on.Json()["policy_id"];
  // Puts a second application, unknown to the panel, on the policy the panel made. Deleting that
  // policy would take away the access rules of wiki.example.com.
  cf_.AddAccessApp(kAccount, {{"type", "self_hosted"},
                              {"domain", "wiki.example.com"},
                              {"policies", {{{"id", policy_id}, {"precedence", 1}}}}});
  ASSERT_EQ(api_.Do("DELETE", Path(id)).status, 200);
  ASSERT_EQ(cf_.AccessApps().size(), 1u);
  EXPECT_EQ(cf_.AccessApps()[0]["domain"], "wiki.example.com");
  ASSERT_TRUE(cf_.AccessPolicy(policy_id).has_value());
  // Of the two applications that used the policy only the foreign one is left, so the panel's own
  // was removed and the policy left as it was.
  EXPECT_EQ((*cf_.AccessPolicy(policy_id))["app_count"], 1);
  EXPECT_EQ(api_.Get(Path(id)).Json()["protected"], false);
}

TEST_F(ProtectionTest, BadInputIsRefusedBeforeCloudflareIsAsked) {
  const int64_t id = Publish("app.example.com");
  std::vector<std::string> many;
  // 51 addresses, one more than the limit of 50 named in the expected message.
  for (int i = 0; i < 51; ++i) many.push_back("u" + std::to_string(i) + "@example.com");
  // Each case breaks one rule and expects the exact text for it. A lone space counts as no address
  // once trimmed. For the duration, "1d" fails by its unit, "10m" by being too short and "721h" by
  // being one hour over 30 days (30 * 24 = 720). A plain string in place of a list, or an unknown
  // key, makes the whole request invalid.
  const struct {
    json body;
    std::string error;
  } cases[] = {
      {json::object(), msg::kProtectionRulesRequired},
      {{{"emails", {" "}}}, msg::kProtectionRulesRequired},
      {{{"emails", {"alice"}}}, fmt::format(msg::kProtectionBadEmail, "alice")},
      {{{"emails", {"a..b@example.com"}}}, fmt::format(msg::kProtectionBadEmail, "a..b@example.com")},
      {{{"emails", {"alice@localhost"}}}, fmt::format(msg::kProtectionBadEmail, "alice@localhost")},
      {{{"domains", {"a@b.com"}}}, fmt::format(msg::kProtectionBadDomain, "a@b.com")},
      {{{"domains", {"-x.com"}}}, fmt::format(msg::kProtectionBadDomain, "-x.com")},
      {{{"emails", many}}, fmt::format(msg::kProtectionTooManyRules, 50)},
      {{{"emails", {"a@example.com"}}, {"session_duration", "1d"}},
       fmt::format(msg::kProtectionBadSession, "1d")},
      {{{"emails", {"a@example.com"}}, {"session_duration", "10m"}},
       fmt::format(msg::kProtectionBadSession, "10m")},
      {{{"emails", {"a@example.com"}}, {"session_duration", "721h"}},
       fmt::format(msg::kProtectionBadSession, "721h")},
      {{{"emails", "a@example.com"}}, msg::kInvalidRequest},
      {{{"everyone", true}}, msg::kInvalidRequest},
  };
  for (const auto& c : cases) {
    auto res = Protect(id, c.body);
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  // The rules are valid here, so only the unknown id can be the reason.
  EXPECT_EQ(Protect(999, {{"emails", {"a@example.com"}}}).status, 404);
  // No ClearRequests() came before, so this covers the whole test: neither publishing nor any
  // refused body led to a single request about Access, not even a read.
  EXPECT_EQ(cf_.RequestCount("*", "/accounts/*/access/**"), 0);
}

TEST_F(ProtectionTest, AMissingPermissionIsNamedAndNothingHalfMadeStays) {
  const int64_t id = Publish("app.example.com");
  const json rules = {{"emails", {"alice@example.com"}}};

  // Each permission is taken away alone and given back before the next step, so each message can
  // be traced to one cause.
  cf_.DenyPermission(kToken, fake::kAccessIdpPermission);
  auto res = Protect(id, rules);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kAccessIdpPermissionMissing);
  cf_.AllowPermission(kToken, fake::kAccessIdpPermission);

  cf_.DenyPermission(kToken, fake::kAccessAppsPermission);
  // The permission for providers is back by now, so the one for applications is what the answer
  // has to name.
  res = Protect(id, rules);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kAccessAppsPermissionMissing);
  cf_.AllowPermission(kToken, fake::kAccessAppsPermission);

  // Refused after the policy was made: the policy goes again.
  cf_.ClearRequests();
  // The fault strikes only the creation of the application. The policy made just before it
  // succeeds, which gives the panel something to clean up.
  cf_.InjectFault("POST", "/accounts/*/access/apps",
                  fake::Fault::Refuse(403, 10000, "Authentication error").Times(1));
  res = Protect(id, rules);
  EXPECT_EQ(res.status, 400);
  // A refusal in the middle of the work is told to the user in the same words as one met at the
  // start.
  EXPECT_EQ(res.ErrorText(), msg::kAccessAppsPermissionMissing);
  // One policy made and one deleted. The final state alone would not show this, as it would look
  // the same had no policy been made at all.
  EXPECT_EQ(cf_.RequestCount("POST", "/accounts/*/access/policies"), 1);
  EXPECT_EQ(cf_.RequestCount("DELETE", "/accounts/*/access/policies/*"), 1);

  // Holds after all three failed attempts, not just the last one.
  EXPECT_TRUE(cf_.AccessApps().empty());
  EXPECT_TRUE(cf_.AccessPolicies().empty());
  EXPECT_EQ(api_.Get(Path(id)).Json()["protected"], false);
  EXPECT_EQ(ListFlags()["app.example.com"], false);
}

TEST_F(ProtectionTest, TheOneTimePinProviderIsMadeOnceAndAnExistingOneIsUsed) {
  const std::string existing = cf_.AddIdentityProvider({"", kAccount, "PIN", "onetimepin"});
  // A provider of another type in the same account: it must be neither mistaken for the PIN
  // provider nor let into the applications.
  cf_.AddIdentityProvider({"", kAccount, "GitHub", "github"});
  // Two hostnames, so that the second round is also seen to make no provider.
  for (const char* host : {"a.example.com", "b.example.com"}) {
    auto res = Protect(Publish(host), {{"emails", {"alice@example.com"}}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  EXPECT_EQ(cf_.RequestCount("POST", "/accounts/*/access/identity_providers"), 0);
  for (const auto& app : cf_.AccessApps()) EXPECT_EQ(app["allowed_idps"], json({existing}));
}

TEST_F(ProtectionTest, ConcurrentTurnOnsMakeOneApplicationAndOnePolicy) {
  const int64_t id = Publish("app.example.com");
  constexpr int kCount = 6;
  std::vector<std::thread> threads;
  std::vector<int> statuses(kCount);
  for (int i = 0; i < kCount; ++i) {
    threads.emplace_back([&, i] {
      // Every thread sends a different address and writes only its own element of statuses, so no
      // lock is needed.
      statuses[i] = Protect(id, {{"emails", {"u" + std::to_string(i) + "@example.com"}}}).status;
    });
  }
  for (auto& t : threads) t.join();
  // All succeed: one request makes the application, and those after it have to act as edits of
  // what they find.
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(statuses[i], 200) << i;
  EXPECT_EQ(cf_.AccessApps().size(), 1u);
  EXPECT_EQ(cf_.AccessPolicies().size(), 1u);
  EXPECT_EQ(cf_.IdentityProviders().size(), 1u);
  // Which request came last is not known, so the address is not fixed. What must agree is the
  // panel's own record and the policy at Cloudflare; if requests were mixed, the record could hold
  // one address and the policy another.
  const auto shown = api_.Get(Path(id)).Json();
  EXPECT_EQ(shown["app_id"], cf_.AccessApps()[0]["id"]);
  EXPECT_EQ(Includes(cf_.AccessPolicies()[0]), (std::vector<std::string>{
                                                   "email:" + shown["emails"][0].get<std::string>()}));
}

TEST_F(ProtectionTest, RenamingCarriesTheLoginAlongAndDeletingRemovesIt) {
  const int64_t id = Publish("app.example.com");
  auto on = Protect(id, {{"emails", {"alice@example.com"}}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string app_id = on.Json()["app_id"];
  cf_.ClearRequests();

  auto renamed = api_.Put("/api/mappings/" + std::to_string(id), R"({"hostname": "new.example.com"})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The application covered both names before the new record was written.
  const auto puts = cf_.Requests("PUT", "/accounts/*/access/apps/" + app_id);
  // The first PUT adds the new name beside the old one and the second drops the old one, so
  // neither hostname answers without a login during the rename.
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].Json()["destinations"],
            json::parse(R"([{"type":"public","uri":"app.example.com"},
                            {"type":"public","uri":"new.example.com"}])"));
  bool app_before_dns = false;
  for (const auto& r : cf_.Requests()) {
    if (r.path.find("/access/apps/") != std::string::npos) app_before_dns = true;
    // Stops at the first change of a DNS record, so an application request that came only after it
    // does not set the flag. Reads of records are passed over, as they publish nothing.
    if (r.path.find("/dns_records") != std::string::npos && r.method != "GET") break;
  }
  EXPECT_TRUE(app_before_dns);
  const auto app = *cf_.AccessApp(app_id);
  EXPECT_EQ(app["domain"], "new.example.com");
  EXPECT_EQ(app["destinations"], json::parse(R"([{"type":"public","uri":"new.example.com"}])"));
  // A PUT replaces the application as a whole; the policy must be sent along or the login would
  // lose its rule.
  EXPECT_EQ(app["policies"].size(), 1u);
  const json drift = api_.Get("/api/insight/drift").Json();
  // Only kinds starting with "access_" are judged; drift of other kinds is not this test's
  // concern.
  for (const auto& item : drift["items"]) {
    EXPECT_FALSE(item["kind"].get<std::string>().starts_with("access_")) << item;
  }

  ASSERT_EQ(api_.Do("DELETE", "/api/mappings/" + std::to_string(id)).status, 200);
  EXPECT_TRUE(cf_.AccessApps().empty());
  EXPECT_TRUE(cf_.AccessPolicies().empty());
  // The panel's own record has to go as well, not just the objects at Cloudflare; it is read
  // straight from the store because the mapping's path no longer exists.
  EXPECT_TRUE(OpenStore()->ListProtections()->empty());
}

TEST_F(ProtectionTest, DriftOfAnApplicationIsReportedAndRepaired) {
  const int64_t id = Publish("app.example.com");
  auto on = Protect(id, {{"emails", {"alice@example.com"}}});
  ASSERT_EQ(on.status, 200) << on.body;
  const std::string app_id = on.Json()["app_id"], policy_id = on.Json()["policy_id"];
  // The starting point: with nothing touched there is no drift, so what appears later comes from
  // the changes made here.
  EXPECT_EQ(api_.Get("/api/insight/drift").Json()["items"], json::array());

  auto kinds = [&] {
    // Keeps the order in which the panel reports, and the comparisons below depend on it.
    std::vector<std::string> out;
    const json drift = api_.Get("/api/insight/drift").Json();
    for (const auto& item : drift["items"]) {
      out.push_back(item["kind"]);
    }
    return out;
  };
  // Changed behind the panel's back: another domain, the policy opened to everyone.
  cf_.PatchAccessApp(app_id, {{"domain", "other.example.com"}});
  // The rules are the same as before, so an edit that changes nothing in the panel's own record
  // must still be sent to Cloudflare.
  ASSERT_EQ(api_.Put("/api/mappings/" + std::to_string(id) + "/protection",
                     R"({"emails": ["alice@example.com"]})")
                .status,
            200);  // an edit restores it as well
  EXPECT_TRUE(kinds().empty());
  // Applied again because the edit above has put the domain right.
  cf_.PatchAccessApp(app_id, {{"domain", "other.example.com"}});
  EXPECT_EQ(kinds(), (std::vector<std::string>{"access_app_differs"}));
  auto repaired = api_.Post("/api/insight/drift/repair", R"({"kinds": ["access_app_differs"]})");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  // A repaired item is named by its kind followed by what it concerns, here the application of one
  // hostname.
  EXPECT_EQ(repaired.Json()["repaired"], json({"access_app_differs:access:app.example.com"}));
  EXPECT_EQ((*cf_.AccessApp(app_id))["domain"], "app.example.com");
  EXPECT_TRUE(kinds().empty());

  // Deleted behind its back: the hostname is open; repair makes the application anew.
  cf_.RemoveAccessApp(app_id);
  // The policy still stands, so only the application is reported.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"access_app_missing"}));
  repaired = api_.Post("/api/insight/drift/repair", R"({"kinds": ["access_app_missing"]})");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  ASSERT_EQ(cf_.AccessApps().size(), 1u);
  const auto app = cf_.AccessApps()[0];
  EXPECT_EQ(app["domain"], "app.example.com");
  // The new application takes up the existing policy instead of getting a fresh one.
  EXPECT_EQ(app["policies"][0]["id"], policy_id);
  // The panel must record the new application's id; with the old one it would go on reporting the
  // application as missing.
  EXPECT_EQ(api_.Get(Path(id)).Json()["app_id"], app["id"]);
  EXPECT_TRUE(kinds().empty());

  // Both gone: the policy first, then the application naming it.
  cf_.RemoveAccessApp(app["id"].get<std::string>());
  cf_.RemoveAccessPolicy(policy_id);
  // A policy that is gone altogether is reported as one that differs; it has no kind of its own.
  EXPECT_EQ(kinds(), (std::vector<std::string>{"access_app_missing", "access_policy_differs"}));
  repaired = api_.Post("/api/insight/drift/repair",
                       R"({"kinds": ["access_app_missing", "access_policy_differs"]})");
  ASSERT_EQ(repaired.status, 200) << repaired.body;
  // Repair can answer 200 and still list items that failed, so the list is checked separately.
  EXPECT_EQ(repaired.Json()["failed"], json::array());
  EXPECT_EQ(cf_.AccessApps().size(), 1u);
  EXPECT_EQ(cf_.AccessPolicies().size(), 1u);
  EXPECT_TRUE(kinds().empty());
}

TEST_F(ProtectionTest, TheRemotePanelHostnameIsProtectedTheSameWay) {
  // The same client carries on after this change, so its login has to outlast the new password.
  auto changed = api_.Put(
      "/api/account",
      json{{"current_password", kAdminPassword}, {"new_password", "second-password"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;
  auto on = api_.Put("/api/remote-panel", json{{"enabled", true},
                                               {"hostname", "panel.example.com"},
                                               {"domain_id", domain_id_}}
                                              .dump());
  ASSERT_EQ(on.status, 200) << on.body;
  // The remote panel's hostname is an ordinary mapping with an id, which is why Protect() works on
  // it unchanged.
  const int64_t id = on.Json()["mapping"]["id"];
  auto res = Protect(id, {{"emails", {"admin@example.com"}}});
  ASSERT_EQ(res.status, 200) << res.body;
  ASSERT_EQ(cf_.AccessApps().size(), 1u);
  EXPECT_EQ(cf_.AccessApps()[0]["domain"], "panel.example.com");
  EXPECT_EQ(ListFlags()["panel.example.com"], true);
  // Switching the remote panel off takes its mapping, and so its login, away.
  ASSERT_EQ(api_.Put("/api/remote-panel", R"({"enabled": false})").status, 200);
  EXPECT_TRUE(cf_.AccessApps().empty());
  EXPECT_TRUE(cf_.AccessPolicies().empty());
}

}  // namespace
}  // namespace qv::testing
