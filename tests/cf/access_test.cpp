// Cloudflare Access through the client: applications, reusable policies, identity
// providers, and what a refusal means to the caller.
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;

class AccessTest : public CloudflareTest {
 protected:
  // Returns a new policy without an id on each call, so a test can compare the service's answer
  // with a second, untouched copy.
  AccessPolicy Policy() {
    AccessPolicy p;
    p.name = "Team";
    p.decision = "allow";
    p.include = {{"email", "alice@example.com"}, {"email_domain", "example.org"}};
    p.session_duration = "24h";
    return p;
  }
};

TEST_F(AccessTest, ApplicationsAndPoliciesRoundTrip) {
  Client client = NewClient();
  // The provider and the policy have to exist first, because the application below refers to both
  // by the ids they were given.
  auto otp = client.CreateOneTimePinProvider();
  ASSERT_OK(otp);
  auto idps = client.ListIdentityProviders();
  ASSERT_OK(idps);
  ASSERT_EQ(idps->size(), 1u);
  EXPECT_EQ(idps->front().type, "onetimepin");

  auto policy = client.CreateAccessPolicy(Policy());
  ASSERT_OK(policy);
  EXPECT_EQ(policy->include, Policy().include);
  // The count is the service's to keep: 0 for a new policy, and 1 when the policy is read again
  // after the application links to it.
  EXPECT_EQ(policy->app_count, 0);

  AccessApp app;
  app.name = app.domain = "app.example.com";
  app.type = "self_hosted";
  app.destinations = {{"public", "app.example.com"}};
  app.allowed_idps = {otp->id};
  app.policies = {{policy->id, 1}};
  auto made = client.CreateAccessApp(app);
  ASSERT_OK(made);
  // The answer expands the policy; its id and precedence are what the client keeps.
  EXPECT_EQ(made->policies, (std::vector<AccessPolicyLink>{{policy->id, 1}}));
  EXPECT_EQ(made->destinations, app.destinations);
  EXPECT_EQ(client.GetAccessPolicy(policy->id)->app_count, 1);
  auto apps = client.ListAccessApps();
  ASSERT_OK(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->front().id, made->id);
  EXPECT_EQ(client.ListAccessPolicies()->size(), 1u);

  ASSERT_OK(client.DeleteAccessApp(made->id));
  auto gone = client.GetAccessApp(made->id);
  ASSERT_FALSE(gone.has_value());
  // One error answers to both kinds, so a caller may ask whether the thing is missing or merely
  // whether the cloud refused.
  EXPECT_TRUE(gone.error().Is(ErrorKind::kNotFound));
  EXPECT_TRUE(gone.error().Is(ErrorKind::kUpstream));
  // This id is well formed but unknown, so it passes the client's own check and the refusal comes
  // from the service.
  EXPECT_TRUE(client.UpdateAccessPolicy("0123456789abcdef0123456789abcdef", Policy())
                  .error()
                  .Is(ErrorKind::kNotFound));
  ASSERT_OK(client.DeleteAccessPolicy(policy->id));
}

TEST_F(AccessTest, ARefusalForLackOfPermissionIsSaidSoAndIdsAreCheckedFirst) {
  Client client = NewClient();
  fake_.DenyPermission(kToken, fake::kAccessAppsPermission);
  // The service words a missing permission as "Authentication error". The client keeps that text
  // but marks the error, so the caller need not match on the words.
  auto refused = client.CreateAccessPolicy(Policy());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "云端错误: Authentication error");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kNotPermitted));
  EXPECT_TRUE(refused.error().Is(ErrorKind::kUpstream));
  EXPECT_FALSE(refused.error().Is(ErrorKind::kNotFound));
  // Other refusals are not taken for a missing permission.
  fake_.InjectFault("GET", "/accounts/*/access/identity_providers",
                    Fault::Refuse(400, 1001, "bad").Times(1));
  EXPECT_FALSE(client.ListIdentityProviders().error().Is(ErrorKind::kNotPermitted));

  // The count covers every method and path, so if it has not moved, both ids were refused before
  // anything was sent. Put into a path as they are, "../zones" would point to another resource and
  // "?cascade=true" would turn into a query.
  const int before = fake_.RequestCount("*", "**");
  EXPECT_FAILS_WITH(client.GetAccessApp("../zones"), "无效 Access ID");
  EXPECT_FAILS_WITH(client.DeleteAccessPolicy("x?cascade=true"), "无效 Access ID");
  EXPECT_EQ(fake_.RequestCount("*", "**"), before);
}

}  // namespace
}  // namespace qv::cf
