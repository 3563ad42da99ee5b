// Zones, DNS records, zone settings and purge.
#include <fmt/core.h>

#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;

// Drives the client's zone, DNS record, zone setting and cache purge calls against the fixture's
// fake API and checks both ends: the value or error text that comes back, and the requests the
// fake recorded. Tests that need data seed it first, through AddZones, AddRecords or fake_ itself.
// Seeding leaves no trace in the request log, so index 0 there is the client's first call. Faults
// injected before a call replace the fake's usual answer where a test needs a reply the fake would
// not give.
class ZonesTest : public CloudflareTest {
 protected:
  void AddZones(int count) {
    // Names count up from zero, so a test can tell from the last name returned how far paging
    // went.
    for (int i = 0; i < count; ++i) fake_.AddZone(fmt::format("zone{}.example", i), kAccount);
  }
  std::string AddRecords(int count) {
    std::string zone = fake_.AddZone("example.com", kAccount);
    for (int i = 0; i < count; ++i) {
      fake_.AddRecord(zone, "A", fmt::format("h{}.example.com", i), "198.51.100.4");
    }
    return zone;
  }
};

TEST_F(ZonesTest, FindZoneByNameSearchesTheNormalisedName) {
  fake_.AddZone("Example.COM", kAccount);
  // Upper case, leading spaces and a trailing newline must all be gone before the name is sent,
  // which the target check below proves.
  auto zone = NewClient().FindZoneByName("  ExAmple.com \n");
  ASSERT_OK(zone);
  EXPECT_EQ(zone->name, "example.com");
  EXPECT_EQ(zone->status, "active");
  EXPECT_EQ(zone->account.id, kAccount);
  EXPECT_EQ(zone->name_servers.size(), 2u);
  EXPECT_EQ(fake_.Requests().at(0).target, "/client/v4/zones?name=example.com&per_page=5");
}

TEST_F(ZonesTest, FindZoneByNameEscapesTheQuery) {
  (void)NewClient().FindZoneByName("a b&c.com");
  // The space becomes + and the ampersand %26. Sent as it stands, the ampersand would end the name
  // parameter and start another one.
  EXPECT_EQ(fake_.Requests().at(0).target, "/client/v4/zones?name=a+b%26c.com&per_page=5");
}

TEST_F(ZonesTest, FindZoneByNameWantsTheExactName) {
  // The canned reply skips the fake's own filtering and offers a subdomain and a shorter, similar
  // name. The client has to compare names itself; taking the first result would return
  // sub.example.com.
  fake_.InjectFault("GET", "/zones",
                    Fault::Raw(200,
                               R"({"success":true,"result":[{"id":"1","name":"sub.example.com"},)"
                               R"({"id":"2","name":"example.co"}]})",
                               "application/json"));
  auto zone = NewClient().FindZoneByName("Example.com");
  // The message quotes the normalised name, not the caller's spelling with a capital E.
  EXPECT_FAILS_WITH(zone, "云端未找到域名 example.com（尚未加入该账户，或 Token 缺少读取权限）");
  EXPECT_TRUE(zone.error().Is(ErrorKind::kNotFound));
}

TEST_F(ZonesTest, GetZoneReadsOneZone) {
  std::string id = fake_.AddZone("pending.example", kAccount, "pending");
  auto zone = NewClient().GetZone(id);
  ASSERT_OK(zone);
  EXPECT_EQ(zone->status, "pending");
  // The id has no zone in the fake. The server's own message reaches the caller behind the
  // client's prefix.
  EXPECT_FAILS_WITH(NewClient().GetZone("ffffffffffffffffffffffffffffffff"),
                    "云端错误: Could not route to /zones/ffffffffffffffffffffffffffffffff, perhaps "
                    "your object identifier is invalid?");
}

TEST_F(ZonesTest, ListZonesOfFiftyAsksASecondEmptyPage) {
  // Fifty zones fill one page exactly. A full page cannot show whether more follow, so the client
  // asks for page 2 and stops when that comes back empty.
  AddZones(50);
  auto zones = NewClient().ListZones();
  ASSERT_OK(zones);
  EXPECT_EQ(zones->size(), 50u);
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target,
            "/client/v4/zones?per_page=50&page=1&account.id=01a7362d577a6c3019a474fd6f485823");
  EXPECT_EQ(requests[1].Param("page"), "2");
}

TEST_F(ZonesTest, ListZonesStopsAfterFortyPages) {
  // At 50 a page, 2050 zones would need 41 pages. The client stops after 40, so it returns 40 * 50
  // = 2000 zones and still reports success; zone2000 to zone2049 are left out.
  AddZones(2050);
  auto zones = NewClient().ListZones();
  ASSERT_OK(zones);
  EXPECT_EQ(zones->size(), 2000u);
  EXPECT_EQ(fake_.RequestCount("GET", "/zones"), 40);
  EXPECT_EQ(zones->front().name, "zone0.example");
  EXPECT_EQ(zones->back().name, "zone1999.example");
}

TEST_F(ZonesTest, ListZonesWithoutAccountHasNoFilter) {
  AddZones(3);
  // An empty account id must drop the account.id parameter altogether, not send it with an empty
  // value.
  Client client = NewClient("");
  auto zones = client.ListZones();
  ASSERT_OK(zones);
  EXPECT_EQ(zones->size(), 3u);
  EXPECT_EQ(fake_.Requests().at(0).target, "/client/v4/zones?per_page=50&page=1");
}

TEST_F(ZonesTest, ListZonesFailureOnALaterPageDiscardsAll) {
  AddZones(60);
  // After(1) lets page 1 through with its 50 zones and fails page 2. The caller gets the error
  // alone, not a partial list.
  fake_.InjectFault("GET", "/zones", Fault::RefuseWithoutErrors(500).After(1));
  // With no error list in the reply, the message falls back to the HTTP status.
  EXPECT_FAILS_WITH(NewClient().ListZones(), "云端请求失败 (500)");
  // Two requests in total also show that the failed page is not tried again.
  EXPECT_EQ(fake_.RequestCount("GET", "/zones"), 2);
}

TEST_F(ZonesTest, CreateZoneSendsTheFullBodyForTheDiscoveredAccount) {
  Client client = NewClient("");
  auto zone = client.CreateZone("new.example");
  ASSERT_OK(zone);
  EXPECT_EQ(zone->status, "pending");
  EXPECT_EQ(zone->name, "new.example");
  // Only POSTs are picked out, because finding the account takes a request of its own first.
  auto posts = fake_.Requests("POST", "/zones");
  ASSERT_EQ(posts.size(), 1u);
  // Comparing parsed JSON makes key order irrelevant, while a missing or extra key still fails the
  // test.
  EXPECT_EQ(posts[0].Json(), nlohmann::json::parse(R"({"name":"new.example",
      "account":{"id":"01a7362d577a6c3019a474fd6f485823"},"jump_start":false,"type":"full"})"));
  EXPECT_FAILS_WITH(client.CreateZone("new.example"), "云端错误: new.example already exists");
}

TEST_F(ZonesTest, CreateZoneWithoutAnyAccountMakesNoPost) {
  fake_.AddToken("lonely");
  // The lookup succeeds but lists no account, which is a different case from a lookup that fails.
  fake_.InjectFault("GET", "/accounts",
                    Fault::Raw(200, R"({"success":true,"result":[]})", "application/json"));
  EXPECT_FAILS_WITH(Client("lonely", "").CreateZone("new.example"),
                    "Token 下未找到可用 Account，请手动填写 Account ID");
  // The call has to give up before the POST, as there is no account id to put in its body.
  EXPECT_EQ(fake_.RequestCount("POST", "/zones"), 0);
}

TEST_F(ZonesTest, ListDNSOfAHundredAsksASecondPage) {
  // A hundred records fill one page exactly, so a second request is needed to learn that the list
  // has ended.
  std::string zone = AddRecords(100);
  auto records = NewClient().ListDNS(zone);
  ASSERT_OK(records);
  EXPECT_EQ(records->size(), 100u);
  auto requests = fake_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/client/v4/zones/" + zone + "/dns_records?per_page=100&page=1");
  EXPECT_EQ(requests[1].Param("page"), "2");
}

TEST_F(ZonesTest, ListDNSStopsAtTwoThousand) {
  std::string zone = AddRecords(2500);
  auto records = NewClient().ListDNS(zone);
  ASSERT_OK(records);
  // 2500 records would take 25 pages of 100; the client stops after 20, again without an error.
  EXPECT_EQ(records->size(), 2000u);
  EXPECT_EQ(fake_.RequestCount("GET", "/zones/*/dns_records"), 20);
}

TEST_F(ZonesTest, FindDNSByNameFiltersByNameAndType) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  // A record of the same name but another type is added first, so a search that ignored the type
  // could return this one.
  fake_.AddRecord(zone, "TXT", "app.example.com", "hello");
  std::string id = fake_.AddRecord(zone, "CNAME", "app.example.com", "x.cfargotunnel.com", true);
  Client client = NewClient();
  auto found = client.FindDNSByName(zone, "app.example.com", "CNAME");
  ASSERT_OK(found);
  // Two layers are checked: the outer result says whether the call worked, the inner optional
  // whether a record matched.
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, id);
  EXPECT_TRUE((*found)->proxied);
  EXPECT_EQ(fake_.Requests().at(0).target,
            "/client/v4/zones/" + zone + "/dns_records?name=app.example.com&per_page=5&type=CNAME");

  auto none = client.FindDNSByName(zone, "other.example.com", "CNAME");
  // No match is a success with an empty optional, unlike FindZoneByName, which reports kNotFound.
  ASSERT_OK(none);
  EXPECT_FALSE(none->has_value());
}

TEST_F(ZonesTest, RecordWritesSendFiveKeysAndTtlZeroAsOne) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  Client client = NewClient();
  DNSRecord record;
  // The id and the comment are filled in to show that neither gets into the body. The ttl is left
  // at its default and must go out as 1.
  record.id = "ignored";
  record.type = "CNAME";
  record.name = "www.example.com";
  record.content = "target.example.net";
  record.proxied = true;
  record.comment = "never sent";
  auto created = client.CreateDNS(zone, record);
  ASSERT_OK(created);
  EXPECT_EQ(created->ttl, 1);
  auto post = fake_.Requests("POST", "/zones/*/dns_records").at(0);
  EXPECT_EQ(post.Json(), nlohmann::json::parse(R"({"type":"CNAME","name":"www.example.com",
      "content":"target.example.net","proxied":true,"ttl":1})"));

  // A ttl that is set passes through unchanged.
  record.ttl = 300;
  record.proxied = false;
  auto updated = client.UpdateDNS(zone, created->id, record);
  ASSERT_OK(updated);
  EXPECT_EQ(updated->id, created->id);
  EXPECT_EQ(fake_.FindRecord(zone, "www.example.com", "CNAME")->ttl, 300);
  // The path takes its id from the argument; record.id still holds "ignored" here.
  EXPECT_EQ(fake_.Requests("PUT", "/zones/*/dns_records/*").at(0).path,
            "/zones/" + zone + "/dns_records/" + created->id);

  ASSERT_OK(client.DeleteDNS(zone, created->id));
  EXPECT_TRUE(fake_.Records(zone).empty());
  // Deleting the same record again is reported as an error, not taken as already done.
  EXPECT_FAILS_WITH(client.DeleteDNS(zone, created->id), "云端错误: Record does not exist.");
}

TEST_F(ZonesTest, ZoneSettingsSendTheirValues) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  Client client = NewClient();
  ASSERT_OK(client.SetDevelopmentMode(zone, true));
  ASSERT_OK(client.SetDevelopmentMode(zone, false));
  ASSERT_OK(client.SetBrowserCacheTTL(zone, 7200));
  // The fake keeps requests in the order they were made, so the indexes below match the three
  // calls above.
  auto patches = fake_.Requests("PATCH", "/zones/*/settings/*");
  ASSERT_EQ(patches.size(), 3u);
  EXPECT_EQ(patches[0].path, "/zones/" + zone + "/settings/development_mode");
  // The boolean goes out as the string "on" or "off", not as true or false.
  EXPECT_EQ(patches[0].Json(), nlohmann::json({{"value", "on"}}));
  EXPECT_EQ(patches[1].Json(), nlohmann::json({{"value", "off"}}));
  EXPECT_EQ(patches[2].path, "/zones/" + zone + "/settings/browser_cache_ttl");
  // Comparing the raw text pins the value as a bare number, without quotes.
  EXPECT_EQ(patches[2].body, R"({"value":7200})");
  EXPECT_EQ(fake_.GetZone(zone)->browser_cache_ttl, 7200);
  // The refusal comes from the server, so the client does not check the number itself.
  EXPECT_FAILS_WITH(client.SetBrowserCacheTTL(zone, 7),
                    "云端错误: Invalid value for zone setting browser_cache_ttl");
}

TEST_F(ZonesTest, PurgeSendsOnlyTheKeysThatAreSet) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  PurgeRequest request;
  request.hosts = {"app.example.com"};
  ASSERT_OK(NewClient().PurgeCache(zone, request));
  auto purges = fake_.Purges(zone);
  ASSERT_EQ(purges.size(), 1u);
  // Lists left empty must be absent from the body, not sent as empty arrays.
  EXPECT_EQ(purges[0], nlohmann::json::parse(R"({"hosts":["app.example.com"]})"));

  PurgeRequest nothing;
  // An empty request is not stopped in the client: it goes out as {} and the server refuses it, as
  // the body check below confirms.
  EXPECT_FAILS_WITH(NewClient().PurgeCache(zone, nothing),
                    R"(云端错误: Request must contain one of "purge_everything", "files", "tags", )"
                    R"("hosts" or "prefixes")");
  EXPECT_EQ(fake_.Requests().back().body, "{}");
}

}  // namespace
}  // namespace qv::cf
