// Tunnels, connectors, configurations and the tunnel hostname record.
#include <fmt/core.h>

#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;
using nlohmann::json;

// The same account as kAccount in the fixture, written out; the two must be changed together. The
// string serves both as a route pattern for the fake's log and as part of the expected targets.
const std::string kTunnels = "/accounts/01a7362d577a6c3019a474fd6f485823/cfd_tunnel";
constexpr char kTunnelA[] = "3a1f5c2e-7b4d-4e8f-9a6b-0c2d4e6f8a1b";
constexpr char kTunnelB[] = "b7e2d9c4-1f3a-4c5e-8d7b-2a4c6e8f0b3d";

// Leaves the other fields of the rule at their defaults. The uploads compared below show that such
// fields are not sent.
IngressRule Rule(std::string hostname, std::string service) {
  IngressRule rule;
  rule.hostname = std::move(hostname);
  rule.service = std::move(service);
  return rule;
}

class TunnelsTest : public CloudflareTest {
 protected:
  // Answers the configuration upload with success whatever it holds, so that
  // a test can look at the body the client sent.
  void AcceptAnyConfig() {
    // The fake itself would refuse some of these uploads, for example a list whose last rule has a
    // hostname, and it does not know the tunnel kTunnelA.
    fake_.InjectFault(
        "PUT", "/accounts/*/cfd_tunnel/*/configurations",
        Fault::Raw(200, R"({"success":true,"errors":[],"result":null})", "application/json"));
  }
  json SentIngress() {
    auto puts = fake_.Requests("PUT", "/accounts/*/cfd_tunnel/*/configurations");
    // Without an upload this is a JSON null, which fails the comparison in the test instead of
    // calling back() on an empty list.
    return puts.empty() ? json() : puts.back().Json()["config"]["ingress"];
  }
};

TEST_F(TunnelsTest, ListTunnelsFollowsThePagesAndSkipsDeletedOnes) {
  // One tunnel more than fits on a page of 1000, so the last one is found only if the client asks
  // for page 2.
  for (int i = 0; i < 1001; ++i) fake_.AddTunnel(kAccount, fmt::format("t{}", i));
  fake::FakeTunnel gone;
  gone.account_id = kAccount;
  gone.name = "gone";
  // The deletion time marks this tunnel as deleted. The list must then hold 1001 entries and not
  // 1002, which rests on the is_deleted=false in the request.
  gone.deleted_at = "2026-01-01T00:00:00Z";
  fake_.AddTunnel(gone);
  auto tunnels = NewClient().ListTunnels();
  ASSERT_OK(tunnels);
  EXPECT_EQ(tunnels->size(), 1001u);
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client/v4" + kTunnels + "?is_deleted=false&per_page=1000&page=1");
  EXPECT_EQ(requests[1].Param("page"), "2");
}

TEST_F(TunnelsTest, ListTunnelsBeyondTheServiceDefaultPage) {
  // Small enough for one page of the size the client asks for. If it sent no page size, the
  // service would choose one, and the list could end early.
  for (int i = 0; i < 25; ++i) fake_.AddTunnel(kAccount, fmt::format("t{}", i));
  auto tunnels = NewClient().ListTunnels();
  ASSERT_OK(tunnels);
  EXPECT_EQ(tunnels->size(), 25u);
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(TunnelsTest, AccountScopedCallsNeedAnAccount) {
  // With no account id given, the client looks for one in the token's account list. The null
  // result makes that list empty, so there is nothing to fall back on.
  fake_.InjectFault("GET", "/accounts",
                    Fault::Raw(200, R"({"success":true,"result":null})", "application/json"));
  Client client = NewClient("");
  const std::string message = "Token 下未找到可用 Account，请手动填写 Account ID";
  EXPECT_FAILS_WITH(client.ListTunnels(), message);
  // "t" is not a valid tunnel id, and the blank name further down is not valid either, yet the
  // message is about the account: that check comes first.
  EXPECT_FAILS_WITH(client.GetTunnel("t"), message);
  EXPECT_FAILS_WITH(client.CreateTunnel("t"), message);
  EXPECT_FAILS_WITH(client.DeleteTunnel("t"), message);
  EXPECT_FAILS_WITH(client.UpdateTunnelName("t", "   "), message);
  EXPECT_FAILS_WITH(client.GetTunnelToken("t"), message);
  EXPECT_FAILS_WITH(client.GetTunnelConfig("t"), message);
  EXPECT_FAILS_WITH(client.PutTunnelConfig("t", {}), message);
  EXPECT_FAILS_WITH(client.ListTunnelConnections("t"), message);
  // No call may go out with a hole in its path where the account id belongs. The pattern covers
  // paths below /accounts/, not the account list itself.
  EXPECT_EQ(fake_.RequestCount("*", "/accounts/**"), 0);
}

TEST_F(TunnelsTest, CreateReadRenameAndDeleteATunnel) {
  Client client = NewClient();
  auto created = client.CreateTunnel("blog");
  ASSERT_OK(created);
  EXPECT_EQ(created->name, "blog");
  EXPECT_EQ(created->status, "inactive");
  EXPECT_EQ(created->account_tag, kAccount);
  // The caller gives only the name; the client adds config_src, which marks the tunnel's
  // configuration as kept by the service.
  EXPECT_EQ(fake_.Requests("POST", kTunnels).at(0).Json(),
            json::parse(R"({"name":"blog","config_src":"cloudflare"})"));
  EXPECT_EQ(fake_.GetTunnel(created->id)->config_src, "cloudflare");

  auto read = client.GetTunnel(created->id);
  ASSERT_OK(read);
  EXPECT_EQ(read->created_at, created->created_at);

  auto renamed = client.UpdateTunnelName(created->id, "  blog-2 \n");
  ASSERT_OK(renamed);
  EXPECT_EQ(renamed->name, "blog-2");
  // The spaces and the line break around the name are removed before sending, not by the service.
  EXPECT_EQ(fake_.Requests("PATCH", kTunnels + "/*").at(0).Json(), json({{"name", "blog-2"}}));

  auto token = client.GetTunnelToken(created->id);
  ASSERT_OK(token);
  EXPECT_EQ(*token, fake_.GetTunnel(created->id)->token);

  ASSERT_OK(client.DeleteTunnel(created->id));
  EXPECT_EQ(fake_.Requests("DELETE", kTunnels + "/*").at(0).target,
            "/client/v4" + kTunnels + "/" + created->id + "?cascade=true");
  // The fake keeps a deleted tunnel and sets its deletion time, so it can still be looked up here.
  // This is also why listing has to filter deleted tunnels out.
  EXPECT_FALSE(fake_.GetTunnel(created->id)->deleted_at.empty());
}

TEST_F(TunnelsTest, RenameNeedsAnIdAndAName) {
  Client client = NewClient();
  // The id "t" would fail the check of its form, but the blank name is reported first: empty
  // values are looked for before the form. A name of spaces and tabs counts as empty because it is
  // trimmed before the check.
  EXPECT_FAILS_WITH(client.UpdateTunnelName("t", " \t "), "隧道 ID 与名称不能为空");
  EXPECT_FAILS_WITH(client.UpdateTunnelName("", "name"), "隧道 ID 与名称不能为空");
  EXPECT_TRUE(fake_.Requests().empty());
}

TEST_F(TunnelsTest, UnknownTunnelIsTheServiceRefusal) {
  // The id has the right form and passes the client's own check, so the refusal really comes from
  // the service, as its prefix shows.
  EXPECT_FAILS_WITH(NewClient().GetTunnel("f70ff985-a4ef-4643-bbbc-4a0ed4fc8415"),
                    "云端错误: Tunnel not found");
}

TEST_F(TunnelsTest, ConnectionsAreCountedWhenNotPendingReconnect) {
  std::string id = fake_.AddTunnel(kAccount, "blog");
  fake::FakeConnector a;
  // The last field of a connection says whether it is waiting to reconnect. Connector a has one
  // active connection out of two, connector b two out of two, which makes the 3 expected below.
  a.conns = {fake::FakeEdgeConn{"", "DFW", false}, fake::FakeEdgeConn{"", "AMS", true}};
  fake::FakeConnector b;
  b.conns = {fake::FakeEdgeConn{"", "FRA", false}, fake::FakeEdgeConn{"", "NRT", false}};
  fake_.AddConnector(id, a);
  fake_.AddConnector(id, b);
  auto clients = NewClient().ListTunnelConnections(id);
  ASSERT_OK(clients);
  ASSERT_EQ(clients->size(), 2u);
  // The test sets no version, so this is the default of the fake's connector.
  EXPECT_EQ((*clients)[0].version, "2024.8.2");
  EXPECT_EQ((*clients)[0].conns.at(1).colo_name, "AMS");
  EXPECT_EQ(CountActiveConnections(*clients), 3);
  auto tunnel = NewClient().GetTunnel(id);
  ASSERT_OK(tunnel);
  EXPECT_EQ(tunnel->status, "healthy");
  // The tunnel lists four connections, including the one waiting to reconnect. Its length is
  // therefore no substitute for CountActiveConnections, which gives 3.
  EXPECT_EQ(tunnel->connections.size(), 4u);
}

struct OnlineCase {
  const char* status;
  int active;
  bool online;
};

TEST(TunnelOnlineTest, HealthyOrDegradedOrAnyActiveConnection) {
  // Either sign is enough. The status is trimmed and compared without regard to case, so "
  // HEALTHY \n" counts with no connection at all. One active connection outweighs "down" and even
  // an unknown status.
  const OnlineCase cases[] = {{"healthy", 0, true},   {"  HEALTHY \n", 0, true},
                              {"Degraded", 0, true},  {"down", 0, false},
                              {"inactive", 0, false}, {"", 0, false},
                              {"down", 1, true},      {"whatever", 2, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(TunnelOnline(c.status, c.active), c.online) << c.status << " " << c.active;
  }
}

TEST(TunnelTargetTest, IdDotCfargotunnel) {
  // The suffix is simply appended; the shortened id shows that this function does not check the
  // form. Callers have to do that first, as UpsertTunnelHostname does.
  EXPECT_EQ(TunnelCNAMETarget("f70ff985"), "f70ff985.cfargotunnel.com");
}

TEST_F(TunnelsTest, NeverConfiguredTunnelHasAnEmptyIngress) {
  std::string id = fake_.AddTunnel(kAccount, "blog");
  auto config = NewClient().GetTunnelConfig(id);
  ASSERT_OK(config);
  EXPECT_EQ(config->tunnel_id, id);
  // A tunnel without a configuration is read as a success with no rules, not as an error, so
  // callers need no special case for a new tunnel.
  EXPECT_TRUE(config->config.ingress.empty());
}

TEST_F(TunnelsTest, MissingTunnelIdIsFilledWithTheRequestedOne) {
  fake_.InjectFault(
      "GET", "/accounts/*/cfd_tunnel/*/configurations",
      Fault::Raw(200, R"({"success":true,"result":{"version":3}})", "application/json"));
  // The injected answer has a version but no tunnel id; the client fills in the id it was called
  // with. The fake need not know kTunnelA, since the fault answers for it.
  auto config = NewClient().GetTunnelConfig(kTunnelA);
  ASSERT_OK(config);
  EXPECT_EQ(config->tunnel_id, kTunnelA);
  EXPECT_EQ(config->version, 3);
}

TEST_F(TunnelsTest, ConfigurationReadsAcceptObjectAndText) {
  std::string id = fake_.AddTunnel(kAccount, "blog");
  fake_.SetTunnelConfig(id, json::parse(R"({"ingress":[
      {"hostname":"app.example.com","service":"http://127.0.0.1:3000","originRequest":{}},
      {"service":"http_status:404"}],"warp-routing":{"enabled":false}})"));
  // The service may send the configuration as a JSON object or as a string that holds JSON. The
  // stored rules are the same in both rounds and only their encoding changes, so the results and
  // the version must match too.
  for (bool as_text : {false, true}) {
    fake_.SetConfigAsString(as_text);
    auto config = NewClient().GetTunnelConfig(id);
    ASSERT_OK(config);
    ASSERT_EQ(config->config.ingress.size(), 2u) << as_text;
    EXPECT_EQ(config->config.ingress[0].hostname, "app.example.com");
    EXPECT_EQ(config->config.ingress[0].service, "http://127.0.0.1:3000");
    // The catch-all has no hostname in the JSON and is read as an empty string. Code that looks
    // for the catch-all can test for that.
    EXPECT_EQ(config->config.ingress[1].hostname, "");
    EXPECT_EQ(config->config.ingress[1].service, "http_status:404");
    EXPECT_EQ(config->version, 1);
  }
}

TEST_F(TunnelsTest, PutTunnelConfigUploadsTheListWithACatchAll) {
  std::string id = fake_.AddTunnel(kAccount, "blog");
  ASSERT_OK(NewClient().PutTunnelConfig(id, {Rule("app.example.com", "http://127.0.0.1:3000")}));
  // One rule goes in and two are stored: the client appends the 404 rule, without which the fake
  // would refuse the list.
  json expected = json::parse(R"([{"hostname":"app.example.com","service":"http://127.0.0.1:3000"},
                                  {"service":"http_status:404"}])");
  EXPECT_EQ(fake_.TunnelIngress(id), expected);
  EXPECT_EQ(fake_.GetTunnel(id)->config_version, 1);
}

struct CatchAllCase {
  const char* name;
  std::vector<IngressRule> rules;
  // Parsed before it is compared, so the line breaks and indentation in the raw strings below make
  // no difference.
  const char* sent;
};

void PrintTo(const CatchAllCase& c, std::ostream* os) { *os << c.name; }

// Derives from TunnelsTest to use its upload helpers and adds only the case parameter.
class CatchAllTest : public TunnelsTest, public ::testing::WithParamInterface<CatchAllCase> {};

TEST_P(CatchAllTest, OneCatchAllIsAlwaysThereAndNothingMoves) {
  AcceptAnyConfig();
  ASSERT_OK(NewClient().PutTunnelConfig(kTunnelA, GetParam().rules));
  EXPECT_EQ(SentIngress(), json::parse(GetParam().sent));
}

// A rule counts as the catch-all if it has no hostname but does have a service, wherever it
// stands. The rule with neither does not count, so the 404 rule is still added behind it. The 503
// rule in the middle does count, so nothing is added and it is not moved to the end. An empty
// hostname is left out of the JSON, whereas an empty service is sent as "".
INSTANTIATE_TEST_SUITE_P(
    Cases, CatchAllTest,
    ::testing::Values(CatchAllCase{"EmptyList", {}, R"([{"service":"http_status:404"}])"},
                      CatchAllCase{"RuleWithoutHostAndService",
                                   {Rule("", "")},
                                   R"([{"service":""},{"service":"http_status:404"}])"},
                      CatchAllCase{"CatchAllInTheMiddle",
                                   {Rule("a.example.com", "http://a"), Rule("", "http_status:503"),
                                    Rule("b.example.com", "http://b")},
                                   R"([{"hostname":"a.example.com","service":"http://a"},
                         {"service":"http_status:503"},
                         {"hostname":"b.example.com","service":"http://b"}])"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TunnelsTest, UpsertTunnelHostnameCreatesThenUpdatesTheSameRecord) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  Client client = NewClient("");  // no account needed
  auto first = client.UpsertTunnelHostname(zone, "app.example.com", kTunnelA, true);
  ASSERT_OK(first);
  EXPECT_EQ(first->content, std::string(kTunnelA) + ".cfargotunnel.com");
  // The second call has the same hostname but another tunnel and proxy setting. The existing
  // record is found and changed in place, which is why its id stays and the zone still holds one
  // record.
  auto second = client.UpsertTunnelHostname(zone, "app.example.com", kTunnelB, false);
  ASSERT_OK(second);
  EXPECT_EQ(second->id, first->id);

  auto records = fake_.Records(zone);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].content, std::string(kTunnelB) + ".cfargotunnel.com");
  EXPECT_FALSE(records[0].proxied);
  EXPECT_EQ(records[0].ttl, 1);
  EXPECT_EQ(fake_.RequestCount("POST", "/zones/*/dns_records"), 1);
  // The update sends the whole record and not just the changed fields; the ttl of 1 comes from the
  // client, as the caller passes none.
  auto put = fake_.Requests("PUT", "/zones/*/dns_records/*").at(0);
  EXPECT_EQ(put.Json(), json({{"type", "CNAME"},
                              {"name", "app.example.com"},
                              {"content", std::string(kTunnelB) + ".cfargotunnel.com"},
                              {"proxied", false},
                              {"ttl", 1}}));
  // Only zone paths are used, so the client made with an empty account id does not even look one
  // up.
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts"), 0);
}

TEST_F(TunnelsTest, UpsertTunnelHostnameOverAnotherTypeFailsWithTheServiceMessage) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  // The name is already taken by a record of another type. The client does not replace or delete
  // it but hands the service's refusal to the caller, and the A record is left for the operator to
  // deal with.
  fake_.AddRecord(zone, "A", "app.example.com", "198.51.100.4");
  EXPECT_FAILS_WITH(NewClient().UpsertTunnelHostname(zone, "app.example.com", kTunnelA, true),
                    "云端错误: An A, AAAA, or CNAME record with that host already exists.");
}

TEST_F(TunnelsTest, UpsertTunnelHostnameStopsWhenTheLookupFails) {
  fake_.InjectFault("GET", "/zones/*/dns_records",
                    Fault::Refuse(403, 10000, "Authentication error"));
  EXPECT_FAILS_WITH(NewClient().UpsertTunnelHostname("023e105f4ecef8ad9ca31a8372d0c353",
                                                     "app.example.com", kTunnelA, true),
                    "云端错误: Authentication error");
  // The failed lookup is the only request. Taking the failure for "no such record" would send a
  // create for a name that may already have one.
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

}  // namespace
}  // namespace qv::cf
