// Cloudflare's notification policy for the health of the panel's tunnels, end to end: the
// policy and its webhook destination made, shown, changed and removed through the real
// server against the fake account.
#include <fmt/core.h>

#include "core/messages.h"
#include "e2e/publishing_fixture.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// Drives the panel's alert endpoint with PUT, GET and DELETE and compares three views: the answer,
// the request log of the fake account, and the policies and webhook destinations it holds. A saved
// alert ties one policy to e-mail addresses, an optional webhook destination and the ids of the
// panel's tunnels, so a test has to publish a mapping, and so get a tunnel, before a save can
// succeed. Where only later requests matter, the log is cleared first.
constexpr char kPath[] = "/api/alerts/cloudflare";
// The last four characters, WXYZ, are what the masked form shows; the letters before them must not
// appear in an answer.
constexpr char kHookA[] = "https://hooks.example.net/services/T0001/B0001/abcdefghijklmnopWXYZ";
// Here the tail falls in the query string, so the mask has to cover the whole URL and not just its
// path: the shown form ends in cdef.
constexpr char kHookB[] = "https://alerts.example.org/cloudflare?token=0123456789abcdef";

class CloudflareAlertsTest : public PublishingTest {
 protected:
  // Publishes a mapping, which makes the panel's default tunnel; its id.
  std::string WithDefaultTunnel() {
    // EXPECT and not ASSERT: gtest's fatal macros return without a value, so they cannot be used
    // in a function that returns a string. A failed mapping is recorded and the test runs on.
    auto res = CreateMapping("app.example.com", "127.0.0.1:8080");
    EXPECT_EQ(res.status, 200) << res.body;
    return DefaultTunnelID();
  }

  HttpResponse Save(const json& body) { return api_.Put(kPath, body.dump()); }

  // Requests that change anything at Cloudflare's notifications.
  int Writes() {
    // Reads are left out, so a GET made to look at the state does not count as a change. The sum
    // covers the log since it was last cleared.
    return cf_.RequestCount("POST", "/accounts/*/alerting/**") +
           cf_.RequestCount("PUT", "/accounts/*/alerting/**") +
           cf_.RequestCount("DELETE", "/accounts/*/alerting/**");
  }

  static std::vector<std::string> Ids(const json& list) {
    std::vector<std::string> ids;
    // Order is kept, so comparing the result with a list of ids checks their order too.
    for (const auto& item : list) ids.push_back(item["id"]);
    return ids;
  }
};

TEST_F(CloudflareAlertsTest, SavingMakesTheWebhookThenThePolicyForThePanelsTunnels) {
  const std::string tunnel = WithDefaultTunnel();
  ASSERT_FALSE(tunnel.empty());
  auto before = api_.Get(kPath);
  ASSERT_EQ(before.status, 200) << before.body;
  EXPECT_EQ(before.Json()["configured"], false);
  EXPECT_EQ(Ids(before.Json()["panel_tunnels"]), std::vector<std::string>{tunnel});
  // With nothing configured, the panel answers without asking Cloudflare's notifications, even
  // though it already lists its tunnel.
  EXPECT_EQ(cf_.RequestCount("*", "/accounts/*/alerting/**"), 0);

  auto res = Save({{"emails", {" Ops@Example.com", "ops@example.com", "oncall@example.org"}},
                   {"webhook_url", kHookA},
                   {"webhook_secret", "s3cret-value"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const json answer = res.Json();
  EXPECT_EQ(answer["configured"], true);
  EXPECT_EQ(answer["enabled"], true);
  EXPECT_EQ(answer["name"], "Quorvane: tunnel health");
  EXPECT_EQ(answer["emails"], json({"ops@example.com", "oncall@example.org"}));
  EXPECT_EQ(answer["webhook_url"], "https://hooks.example.net/…WXYZ");
  EXPECT_EQ(answer["webhook_type"], "generic");
  EXPECT_EQ(Ids(answer["tunnels"]), std::vector<std::string>{tunnel});
  EXPECT_EQ(answer["stale"], false);
  EXPECT_EQ(answer["drift"], "");
  // Neither the secret nor the whole URL is ever shown back.
  EXPECT_EQ(res.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(res.body.find("abcdefghijklmnop"), std::string::npos);

  // The destination first, then the policy naming it.
  std::vector<std::string> order;
  // The wildcard matches destinations and policies alike, so one log gives the order of the two
  // requests.
  for (const auto& r : cf_.Requests("POST", "/accounts/*/alerting/**")) order.push_back(r.path);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_TRUE(order[0].ends_with("/destinations/webhooks"));
  EXPECT_TRUE(order[1].ends_with("/policies"));
  const auto hooks = cf_.WebhookDestinations();
  ASSERT_EQ(hooks.size(), 1u);
  // Cloudflare gets the full URL and the secret; masking applies to the panel's answer only.
  EXPECT_EQ(hooks[0]["url"], kHookA);
  EXPECT_EQ(hooks[0]["secret"], "s3cret-value");
  EXPECT_EQ(answer["webhook_id"], hooks[0]["id"]);
  const auto policies = cf_.AlertPolicies();
  ASSERT_EQ(policies.size(), 1u);
  EXPECT_EQ(policies[0]["id"], answer["policy_id"]);
  EXPECT_EQ(policies[0]["alert_type"], "tunnel_health_event");
  EXPECT_EQ(policies[0]["enabled"], true);
  EXPECT_EQ(policies[0]["filters"], json({{"tunnel_id", {tunnel}}}));
  // Doubled braces are fmt's escape for literal ones; only the last {} is filled, with the
  // webhook's id. Comparing the whole object also shows that the policy carries the normalised
  // addresses.
  EXPECT_EQ(policies[0]["mechanisms"],
            json::parse(fmt::format(R"({{"email":[{{"id":"ops@example.com"}},)"
                                    R"({{"id":"oncall@example.org"}}],)"
                                    R"("webhooks":[{{"id":"{}"}}]}})",
                                    hooks[0]["id"].get<std::string>())));

  json shown = api_.Get(kPath).Json();
  // erase returns the number of keys removed, so this also proves that the time is present. It is
  // taken out of both sides, and everything else must read back exactly as the save answered.
  EXPECT_EQ(shown.erase("updated_at"), 1u);
  json saved = answer;
  saved.erase("updated_at");
  EXPECT_EQ(shown, saved);
}

// Takes one alert through its life. Each step starts from the state the last one left, so the
// order of the steps matters.
TEST_F(CloudflareAlertsTest, ChangingKeepsReplacesOrDropsTheWebhookAndRemovingDeletesBoth) {
  WithDefaultTunnel();
  auto made = Save({{"emails", {"ops@example.com"}}, {"webhook_url", kHookA}});
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string policy_id = made.Json()["policy_id"];
  const std::string hook_a = made.Json()["webhook_id"];

  // The masked URL coming back unchanged keeps the destination; the policy is replaced.
  cf_.ClearRequests();
  // A client that was shown only the mask can send only the mask back, so the panel must recognise
  // it. Taken as a new address it would be refused, as the bad-input test shows.
  auto kept = Save({{"emails", {"other@example.com"}},
                    {"webhook_url", made.Json()["webhook_url"]},
                    {"enabled", false}});
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(kept.Json()["policy_id"], policy_id);
  EXPECT_EQ(kept.Json()["webhook_id"], hook_a);
  EXPECT_EQ(kept.Json()["enabled"], false);
  EXPECT_EQ(kept.Json()["emails"], json({"other@example.com"}));
  EXPECT_EQ(cf_.RequestCount("POST", "/accounts/*/alerting/**"), 0);
  // One PUT to the same policy id, together with no POST at all, proves an update in place.
  EXPECT_EQ(cf_.RequestCount("PUT", "/accounts/*/alerting/v3/policies/" + policy_id), 1);

  // A new URL: a new destination, and the old one goes once the policy names the new one.
  auto replaced = Save({{"emails", json::array()}, {"webhook_url", kHookB}});
  // The empty address list is accepted because a webhook alone is target enough; with neither, a
  // save is refused.
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(replaced.Json()["webhook_url"], "https://alerts.example.org/…cdef");
  const auto hooks = cf_.WebhookDestinations();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]["url"], kHookB);
  EXPECT_EQ(replaced.Json()["webhook_id"], hooks[0]["id"]);

  // An empty URL drops the destination.
  auto mail_only = Save({{"emails", {"ops@example.com"}}, {"webhook_url", ""}});
  ASSERT_EQ(mail_only.status, 200) << mail_only.body;
  EXPECT_EQ(mail_only.Json()["webhook_id"], "");
  EXPECT_TRUE(cf_.WebhookDestinations().empty());
  // Without a webhook the key is left out of the mechanisms, not sent as an empty list.
  EXPECT_EQ(cf_.AlertPolicies().at(0)["mechanisms"],
            json::parse(R"({"email":[{"id":"ops@example.com"}]})"));

  // Brings a webhook back, so that the removal has both a policy and a destination to delete.
  ASSERT_EQ(Save({{"webhook_url", kHookA}}).status, 200);
  auto removed = api_.Do("DELETE", kPath);
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_TRUE(cf_.AlertPolicies().empty());
  EXPECT_TRUE(cf_.WebhookDestinations().empty());
  EXPECT_EQ(api_.Get(kPath).Json()["configured"], false);
  cf_.ClearRequests();
  EXPECT_EQ(api_.Do("DELETE", kPath).status, 200);  // nothing kept: nothing asked
  EXPECT_EQ(cf_.RequestCount("*", "/accounts/*/alerting/**"), 0);
}

TEST_F(CloudflareAlertsTest, APolicyDeletedBehindThePanelsBackIsReportedAndMadeAgain) {
  WithDefaultTunnel();
  auto made = Save({{"emails", {"ops@example.com"}}, {"webhook_url", kHookA}});
  ASSERT_EQ(made.status, 200) << made.body;

  // Deletes at the fake directly, past the panel, so the panel can learn of it only by asking
  // Cloudflare.
  cf_.RemoveWebhookDestination(made.Json()["webhook_id"].get<std::string>());
  auto shown = api_.Get(kPath);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.Json()["drift"], "webhook_missing");

  cf_.RemoveAlertPolicy(made.Json()["policy_id"].get<std::string>());
  shown = api_.Get(kPath);
  ASSERT_EQ(shown.status, 200) << shown.body;
  // The panel keeps its own record when Cloudflare's side vanishes, so the alert still counts as
  // configured and can be repaired by a save.
  EXPECT_EQ(shown.Json()["configured"], true);
  // Policy and webhook are both gone by now, but drift holds a single value, and the missing
  // policy outranks the missing webhook.
  EXPECT_EQ(shown.Json()["drift"], "policy_missing");

  // Saving again makes the policy anew; the vanished destination is not named.
  auto again = Save({{"emails", {"ops@example.com"}}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.Json()["drift"], "");
  EXPECT_NE(again.Json()["policy_id"], made.Json()["policy_id"]);
  EXPECT_EQ(again.Json()["webhook_id"], "");
  ASSERT_EQ(cf_.AlertPolicies().size(), 1u);
  EXPECT_EQ(cf_.AlertPolicies()[0]["id"], again.Json()["policy_id"]);

  // Removing what is already gone at Cloudflare still forgets it here.
  cf_.RemoveAlertPolicy(again.Json()["policy_id"].get<std::string>());
  // A policy that Cloudflare no longer has counts as removed. Treating it as an error would leave
  // a record that could not be deleted.
  EXPECT_EQ(api_.Do("DELETE", kPath).status, 200);
  EXPECT_EQ(api_.Get(kPath).Json()["configured"], false);
}

TEST_F(CloudflareAlertsTest, AMissingPermissionIsNamedAndNothingHalfMadeStays) {
  WithDefaultTunnel();
  const json body = {{"emails", {"ops@example.com"}}, {"webhook_url", kHookA}};

  cf_.DenyPermission(kToken, fake::kNotificationsPermission);
  auto res = Save(body);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kCloudAlertPermissionMissing);
  // Nothing kept yet: the card shows without asking Cloudflare.
  EXPECT_EQ(api_.Get(kPath).status, 200);
  cf_.AllowPermission(kToken, fake::kNotificationsPermission);

  // Refused after the destination was made: the destination goes again.
  cf_.ClearRequests();
  // The path matches the policies only, so the webhook is still created and the failure hits
  // between the two steps. Times(1) limits the refusal to one request, which lets the later save
  // succeed.
  cf_.InjectFault("POST", "/accounts/*/alerting/v3/policies",
                  fake::Fault::Refuse(403, 10000, "Authentication error").Times(1));
  res = Save(body);
  EXPECT_EQ(res.status, 400);
  // An injected 403 with code 10000 gives the same message as the denied permission above, so the
  // user is told the cause in both cases.
  EXPECT_EQ(res.ErrorText(), msg::kCloudAlertPermissionMissing);
  EXPECT_EQ(cf_.RequestCount("POST", "/accounts/*/alerting/v3/destinations/webhooks"), 1);
  // Creation and deletion are both counted, so the empty list below comes from undoing the first
  // step and not from a webhook that was never made.
  EXPECT_EQ(cf_.RequestCount("DELETE", "/accounts/*/alerting/v3/destinations/webhooks/*"), 1);
  EXPECT_TRUE(cf_.WebhookDestinations().empty());
  EXPECT_TRUE(cf_.AlertPolicies().empty());
  EXPECT_EQ(api_.Get(kPath).Json()["configured"], false);

  // Once kept, reading it without the permission names the permission too.
  ASSERT_EQ(Save(body).status, 200);
  // With an alert kept, a read asks Cloudflare for its state, so the kind of GET that passed
  // earlier without the permission now fails.
  cf_.DenyPermission(kToken, fake::kNotificationsPermission);
  res = api_.Get(kPath);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kCloudAlertPermissionMissing);
  res = api_.Do("DELETE", kPath);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kCloudAlertPermissionMissing);
  // The refused removal deleted nothing, so the policy is still in place.
  EXPECT_EQ(cf_.AlertPolicies().size(), 1u);
}

TEST_F(CloudflareAlertsTest, BadInputIsRefusedBeforeAnythingIsWritten) {
  // Gives the panel a tunnel, so that a refusal here comes from the input and not from having
  // nothing to watch.
  WithDefaultTunnel();
  // The message repeats the URL as it was sent, so each case expects its own text.
  const auto bad_url = [](const std::string& url) {
    return fmt::format(msg::kCloudAlertBadWebhookUrl, url);
  };
  json too_many = json::array();
  // Eleven addresses, user0 to user10, are one more than the limit of 10. Being distinct, they
  // cannot shrink to the limit by merging duplicates.
  for (int i = 0; i < 11; ++i) too_many.push_back(fmt::format("user{}@example.com", i));
  // The webhook cases cover a scheme other than https, a local name, a private IP, an explicit
  // port, a user and password, and a space. The masked form fails as well, since no stored webhook
  // exists here for it to stand for. In the last case emails is a string and not a list, which
  // makes the request itself malformed.
  const std::vector<std::pair<json, std::string>> cases = {
      {json::object(), msg::kCloudAlertTargetsRequired},
      {{{"emails", json::array()}, {"webhook_url", ""}}, msg::kCloudAlertTargetsRequired},
      {{{"emails", {"not-an-address"}}}, fmt::format(msg::kProtectionBadEmail, "not-an-address")},
      {{{"emails", {"a@localhost"}}}, fmt::format(msg::kProtectionBadEmail, "a@localhost")},
      {{{"emails", too_many}}, fmt::format(msg::kCloudAlertTooManyEmails, 10)},
      {{{"webhook_url", "http://hooks.example.net/x"}}, bad_url("http://hooks.example.net/x")},
      {{{"webhook_url", "ftp://hooks.example.net/x"}}, bad_url("ftp://hooks.example.net/x")},
      {{{"webhook_url", "https://localhost/x"}}, bad_url("https://localhost/x")},
      {{{"webhook_url", "https://10.0.0.7/x"}}, bad_url("https://10.0.0.7/x")},
      {{{"webhook_url", "https://hooks.example.net:8443/x"}},
       bad_url("https://hooks.example.net:8443/x")},
      {{{"webhook_url", "https://me:pw@hooks.example.net/x"}},
       bad_url("https://me:pw@hooks.example.net/x")},
      {{{"webhook_url", "https://hooks.example.net/a b"}}, bad_url("https://hooks.example.net/a b")},
      {{{"webhook_url", "https://hooks.example.net/…abcd"}},
       bad_url("https://hooks.example.net/…abcd")},
      {{{"emails", "ops@example.com"}}, msg::kInvalidRequest},
  };
  for (const auto& [body, expected] : cases) {
    // Adds the body to any failure message, because the loop runs the same checks for every case.
    SCOPED_TRACE(body.dump());
    auto res = Save(body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.ErrorText(), expected);
  }
  // Checked once after the loop: the log is not cleared in this test, so a write by any of the
  // cases would still show.
  EXPECT_EQ(Writes(), 0);
  EXPECT_EQ(api_.Get(kPath).Json()["configured"], false);
}

TEST_F(CloudflareAlertsTest, ThePolicyFollowsThePanelsTunnels) {
  // No tunnel yet: nothing to watch.
  auto res = Save({{"emails", {"ops@example.com"}}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), msg::kCloudAlertNoTunnels);
  // The save fails on the missing tunnel before it creates anything, so there is nothing to undo.
  EXPECT_EQ(Writes(), 0);

  const std::string first = WithDefaultTunnel();
  ASSERT_EQ(Save({{"emails", {"ops@example.com"}}}).status, 200);
  // A tunnel the panel learns of later makes the policy stale until saved again.
  const std::string second = AddTunnel("other", "2024-01-01T00:00:00Z");
  // The mapping names the second tunnel, and that is how the panel comes to count it among its
  // own.
  auto mapped = CreateMapping("two.example.com", "127.0.0.1:9090", {{"tunnel_id", second}});
  ASSERT_EQ(mapped.status, 200) << mapped.body;
  json shown = api_.Get(kPath).Json();
  EXPECT_EQ(shown["stale"], true);
  // This list holds what the saved policy covers, not what the panel has now; stale says that the
  // two differ.
  EXPECT_EQ(Ids(shown["tunnels"]), std::vector<std::string>{first});
  ASSERT_EQ(Save({{"emails", {"ops@example.com"}}}).status, 200);
  shown = api_.Get(kPath).Json();
  EXPECT_EQ(shown["stale"], false);
  // The save picked up both tunnels by itself, as the request names none. Only the number is
  // checked, so their order is left open.
  EXPECT_EQ(cf_.AlertPolicies().at(0)["filters"]["tunnel_id"].size(), 2u);

  // Deleting a tunnel through the panel takes it out of the filter at once.
  auto deleted = api_.Do("DELETE", "/api/tunnels/" + second);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  // There is no save in between: deleting the tunnel rewrote the filter. Otherwise the policy
  // would go on naming a tunnel that no longer exists.
  EXPECT_EQ(cf_.AlertPolicies().at(0)["filters"], json({{"tunnel_id", {first}}}));
  EXPECT_EQ(api_.Get(kPath).Json()["stale"], false);
}

}  // namespace
}  // namespace qv::testing
