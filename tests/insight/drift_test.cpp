// Drift: one published hostname in a clean state, then one change at a time on Cloudflare's
// side or the store's, and the difference (or the unchecked part) it must produce.
#include "insight/drift.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>

#include "core/messages.h"
#include "support/assertions.h"

namespace qv::insight {
namespace {

constexpr char kDriftZone[] = "zone-1";
constexpr char kDriftTunnel[] = "tunnel-1";
// Has to stay kDriftTunnel followed by the tunnel domain. If only one of the two is changed, the
// clean state itself shows a difference.
constexpr char kDriftTarget[] = "tunnel-1.cfargotunnel.com";
constexpr char kDriftService[] = "http://127.0.0.1:8080";

// The store and Cloudflare agreeing on app.example.com, served by tunnel "main".
struct DriftWorld {
  // Capitals here and lower case in the rule and the record: the Clean case therefore also proves
  // that hostnames are compared without regard to case.
  std::vector<store::Mapping> mappings{{.id = 7,
                                        .hostname = "App.Example.com",
                                        .service = kDriftService,
                                        .enabled = true,
                                        .proxied = true,
                                        .domain_id = 1,
                                        .tunnel_id = kDriftTunnel}};
  // Ties the mapping to the zone: its domain_id 1 finds this entry, and zone_id finds the records
  // read for it.
  std::vector<store::Domain> domains{{.id = 1, .name = "example.com", .zone_id = kDriftZone}};
  // The tunnels the panel knows. A CNAME pointing at one of them counts as the panel's, which
  // decides both orphans and the target of a mapping without a tunnel. The name serves as a label
  // for unchecked parts.
  std::vector<store::Tunnel> tunnels{{.id = kDriftTunnel, .name = "main"}};
  // Stands in for the tunnel of a mapping that records none; the report then names this id.
  std::string default_tunnel = kDriftTunnel;
  // The catch-all has to stay last, so cases that add a rule insert it at the front, and pop_back
  // is what removes the catch-all.
  Result<std::vector<cf::IngressRule>> ingress = std::vector<cf::IngressRule>{
      {"app.example.com", kDriftService, ""}, {"", "http_status:404", ""}};
  Result<std::vector<cf::DNSRecord>> records =
      std::vector<cf::DNSRecord>{{.id = "rec-app",
                                  .type = "CNAME",
                                  .name = "app.example.com",
                                  .content = kDriftTarget,
                                  .proxied = true}};

  // Control runs as a caller would do it: the store's view first, then the tunnels it publishes,
  // then one cloud answer for each, and last the comparison. Being const, it leaves the world
  // unchanged and can be called again.
  DriftReport Compare() const {
    const DriftStoreView view{mappings, domains, tunnels, default_tunnel};
    DriftCloudView cloud;
    // Each published tunnel gets a copy of the same answer, failures included. With two published
    // tunnels both would show the same rules, so these cases keep to one.
    for (const auto& id : PublishedTunnels(view)) cloud.ingress.try_emplace(id, ingress);
    // Records are supplied for this one zone, whatever domains a case adds or removes.
    cloud.dns.try_emplace(kDriftZone, records);
    return CompareWithCloudflare(view, cloud);
  }
};

// No kind is stored here, because the id starts with it and the test derives the check from that.
struct ExpectedItem {
  // Made of the kind, a scope and a subject. Record kinds use the zone and the hostname, but an
  // orphan uses its record id; ingress kinds use the tunnel and the hostname, which is empty for
  // the catch-all; an unbound mapping uses its own id and hostname.
  std::string id;
  std::string description;
  std::string tunnel_id;
  // Empty when the difference has no DNS record behind it, as with a missing record or any ingress
  // difference.
  std::string record_id;
  // 0 when no mapping belongs to the difference: an orphan, an extra rule or a missing catch-all.
  int64_t mapping_id;
};

// The items are expected in the report's order, and an empty list means that the change must
// produce no difference.
struct DriftCase {
  std::string name;
  std::function<void(DriftWorld&)> change;
  std::vector<ExpectedItem> items;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const DriftCase& c, std::ostream* os) { *os << c.name; }

class DriftCaseTest : public testing::TestWithParam<DriftCase> {};

// Every item is compared in full, so a change that causes a second, unexpected difference fails
// the case as well.
TEST_P(DriftCaseTest, FindsExactlyTheDifference) {
  DriftWorld world;
  GetParam().change(world);
  const DriftReport report = world.Compare();
  // The cases here change what is read, never whether it can be read, so nothing may be left
  // unchecked.
  EXPECT_TRUE(report.unchecked.empty());
  // Stops before the loop, which indexes the expected items by the report's size.
  ASSERT_EQ(report.items.size(), GetParam().items.size());
  for (size_t i = 0; i < report.items.size(); ++i) {
    const DriftItem& got = report.items[i];
    const ExpectedItem& want = GetParam().items[i];
    EXPECT_EQ(got.id, want.id);
    // The colon matters: it requires the whole kind, so a kind of "cname" would not pass for an id
    // beginning "cname_missing:".
    EXPECT_TRUE(want.id.starts_with(got.kind + ":")) << got.kind;
    EXPECT_EQ(got.description, want.description);
    EXPECT_EQ(got.tunnel_id, want.tunnel_id);
    EXPECT_EQ(got.record_id, want.record_id);
    EXPECT_EQ(got.mapping_id, want.mapping_id);
  }
}

// A proxied CNAME, so that a case using it differs in name and target only.
cf::DNSRecord Record(std::string id, std::string name, std::string content) {
  return {.id = std::move(id),
          .type = "CNAME",
          .name = std::move(name),
          .content = std::move(content),
          .proxied = true};
}

// Beside each case that must report something stand near misses that must not, such as a foreign
// record or a disabled mapping's record pointing elsewhere. In IngressRuleWithPathDiffers the
// description shows the same service on both sides, because the path alone makes the rule differ.
// Test names are taken from the name member, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Drift, DriftCaseTest,
    testing::Values(
        DriftCase{"Clean", [](DriftWorld&) {}, {}},
        DriftCase{"CNAMEPointingElsewhere",
                  [](DriftWorld& w) { w.records->at(0).content = "elsewhere.example.net"; },
                  {{"cname_target_differs:zone-1:app.example.com",
                    "app.example.com 的 CNAME 指向 elsewhere.example.net，应指向 "
                    "tunnel-1.cfargotunnel.com",
                    kDriftTunnel, "rec-app", 7}}},
        DriftCase{"CNAMEToAnotherPanelTunnel",
                  [](DriftWorld& w) {
                    // Known to the panel, but neither the default nor used by a mapping, so its
                    // ingress rules are not part of the comparison.
                    w.tunnels.push_back({.id = "tunnel-2"});
                    // A panel tunnel is still the wrong target when the mapping names another one.
                    w.records->at(0).content = "tunnel-2.cfargotunnel.com";
                  },
                  {{"cname_target_differs:zone-1:app.example.com",
                    "app.example.com 的 CNAME 指向 tunnel-2.cfargotunnel.com，应指向 "
                    "tunnel-1.cfargotunnel.com",
                    kDriftTunnel, "rec-app", 7}}},
        DriftCase{"MappingWithoutTunnelAcceptsAnyPanelTunnel",
                  [](DriftWorld& w) {
                    // The counterpart of the case above: with no tunnel recorded, a record
                    // pointing at any tunnel in the store is accepted.
                    w.mappings[0].tunnel_id.clear();
                    w.tunnels.push_back({.id = "tunnel-2"});
                    w.records->at(0).content = "tunnel-2.cfargotunnel.com";
                  },
                  {}},
        DriftCase{"MissingRecord",
                  [](DriftWorld& w) { w.records->clear(); },
                  {{"cname_missing:zone-1:app.example.com",
                    "app.example.com 缺少指向隧道的 CNAME 记录", kDriftTunnel, "", 7}}},
        DriftCase{"MissingRecordOfMappingWithoutTunnelNamesTheDefault",
                  [](DriftWorld& w) {
                    // With no tunnel on the mapping and no record to learn it from, the difference
                    // has to carry the default tunnel's id.
                    w.mappings[0].tunnel_id.clear();
                    w.records->clear();
                  },
                  {{"cname_missing:zone-1:app.example.com",
                    "app.example.com 缺少指向隧道的 CNAME 记录", kDriftTunnel, "", 7}}},
        DriftCase{"ProxiedDiffers",
                  [](DriftWorld& w) { w.records->at(0).proxied = false; },
                  {{"cname_proxied_differs:zone-1:app.example.com",
                    "app.example.com 的 CNAME 在云端未开启代理，面板中为开启代理", kDriftTunnel,
                    "rec-app", 7}}},
        DriftCase{"OrphanPointingAtThePanel",
                  [](DriftWorld& w) {
                    // Makes the record an orphan: its target is the panel's tunnel and no mapping
                    // has its name. The expected text has the name in lower case, while the id
                    // uses the record id.
                    w.records->push_back(Record("rec-old", "Old.example.com", kDriftTarget));
                  },
                  {{"cname_orphan:zone-1:rec-old",
                    "old.example.com 的 CNAME 指向本面板的隧道，但没有对应的映射", kDriftTunnel,
                    "rec-old", 0}}},
        DriftCase{"ForeignRecordIsNoOrphan",
                  [](DriftWorld& w) {
                    // A tunnel address, but of a tunnel missing from the store, so the record
                    // belongs to someone else.
                    w.records->push_back(
                        Record("rec-x", "x.example.com", "other.cfargotunnel.com"));
                    // Not a tunnel address at all. Neither record may be offered for deletion as
                    // an orphan.
                    w.records->push_back(Record("rec-y", "y.example.com", "example.net"));
                  },
                  {}},
        DriftCase{"DisabledMappingStillHasItsRecord",
                  [](DriftWorld& w) {
                    // The rule is removed along with the disabling, so that the record is the only
                    // thing left over from the mapping.
                    w.mappings[0].enabled = false;
                    w.ingress->erase(w.ingress->begin());
                  },
                  {{"cname_of_disabled_mapping:zone-1:app.example.com",
                    "已停用的映射 app.example.com 仍有 CNAME 记录 → tunnel-1.cfargotunnel.com",
                    kDriftTunnel, "rec-app", 7}}},
        DriftCase{"DisabledMappingWithoutRecord",
                  [](DriftWorld& w) {
                    // Disabled, with neither rule nor record: nothing remains on Cloudflare, and
                    // the absence must not be reported as missing.
                    w.mappings[0].enabled = false;
                    w.ingress->erase(w.ingress->begin());
                    w.records->clear();
                  },
                  {}},
        DriftCase{"DisabledMappingWithARecordElsewhere",
                  [](DriftWorld& w) {
                    // A disabled mapping's record matters only while it points at the panel. This
                    // one leads elsewhere, so it is left alone.
                    w.mappings[0].enabled = false;
                    w.ingress->erase(w.ingress->begin());
                    w.records->at(0).content = "elsewhere.example.net";
                  },
                  {}},
        DriftCase{"MappingOfAnotherZoneIsNotComparedHere",
                  [](DriftWorld& w) {
                    // A second domain whose name is the mapping's full hostname, and the mapping
                    // is moved to it.
                    w.domains.push_back({.id = 2, .name = "app.example.com", .zone_id = ""});
                    w.mappings[0].domain_id = 2;
                    // Would be cname_target_differs if the mapping were still compared against
                    // zone-1, so the empty result shows that it is not.
                    w.records->at(0).content = "elsewhere.example.net";
                  },
                  {}},
        DriftCase{"IngressRuleMissing",
                  [](DriftWorld& w) { w.ingress->erase(w.ingress->begin()); },
                  {{"ingress_rule_missing:tunnel-1:app.example.com",
                    "入口规则缺少 app.example.com → http://127.0.0.1:8080", kDriftTunnel, "", 7}}},
        DriftCase{"IngressRuleExtra",
                  [](DriftWorld& w) {
                    // Put in front to keep the catch-all last; at the end, it would bring in a
                    // second difference. The id and description expect the hostname in lower case.
                    w.ingress->insert(w.ingress->begin(), {"Old.example.com", "http://x:1", ""});
                  },
                  {{"ingress_rule_extra:tunnel-1:old.example.com",
                    "云端多出入口规则 old.example.com → http://x:1", kDriftTunnel, "", 0}}},
        DriftCase{"IngressServiceDiffers",
                  [](DriftWorld& w) { w.ingress->at(0).service = "http://127.0.0.1:9090"; },
                  {{"ingress_service_differs:tunnel-1:app.example.com",
                    "app.example.com 在云端转发到 http://127.0.0.1:9090，面板中为 "
                    "http://127.0.0.1:8080",
                    kDriftTunnel, "", 7}}},
        DriftCase{"IngressRuleWithPathDiffers",
                  [](DriftWorld& w) { w.ingress->at(0).path = "/api"; },
                  {{"ingress_service_differs:tunnel-1:app.example.com",
                    "app.example.com 在云端转发到 http://127.0.0.1:8080，面板中为 "
                    "http://127.0.0.1:8080",
                    kDriftTunnel, "", 7}}},
        DriftCase{"CatchAllMissing",
                  [](DriftWorld& w) { w.ingress->pop_back(); },
                  {{"ingress_catch_all_missing:tunnel-1:",
                    "入口规则末尾缺少兜底规则 (http_status:404)", kDriftTunnel, "", 0}}},
        DriftCase{"MappingOfAnUnboundDomain",
                  [](DriftWorld& w) { w.domains.clear(); },
                  {{"mapping_domain_unbound:7:app.example.com",
                    "映射 app.example.com 所属的域名已解除绑定：重新绑定该域名，或删除这条映射",
                    kDriftTunnel, "", 7}}},
        DriftCase{"UnboundDomainsMappingsComeLast",
                  [](DriftWorld& w) {
                    // Gives the report an ingress difference, which has to come before the unbound
                    // mapping.
                    w.ingress->pop_back();
                    // No domain has id 9, yet this mapping is not expected in the report: its
                    // hostname still falls under the bound example.com. A stale domain_id alone
                    // does not make a mapping unbound.
                    w.mappings[0].domain_id = 9;
                    // Unbound for real, since no bound domain covers its hostname. It is reported
                    // although it is disabled, and with no tunnel of its own it carries the
                    // default tunnel's id.
                    w.mappings.push_back({.id = 8,
                                          .hostname = "b.example.org",
                                          .service = kDriftService,
                                          .enabled = false,
                                          .domain_id = 0});
                  },
                  {{"ingress_catch_all_missing:tunnel-1:",
                    "入口规则末尾缺少兜底规则 (http_status:404)", kDriftTunnel, "", 0},
                   {"mapping_domain_unbound:8:b.example.org",
                    "映射 b.example.org 所属的域名已解除绑定：重新绑定该域名，或删除这条映射",
                    kDriftTunnel, "", 8}}},
        DriftCase{"IngressDifferencesComeBeforeRecords",
                  [](DriftWorld& w) {
                    // One difference of each sort, made at once, to fix the order: ingress first,
                    // then records.
                    w.ingress->pop_back();
                    w.records->clear();
                  },
                  {{"ingress_catch_all_missing:tunnel-1:",
                    "入口规则末尾缺少兜底规则 (http_status:404)", kDriftTunnel, "", 0},
                   {"cname_missing:zone-1:app.example.com",
                    "app.example.com 缺少指向隧道的 CNAME 记录", kDriftTunnel, "", 7}}}),
    [](const testing::TestParamInfo<DriftCase>& info) { return info.param.name; });

// An unreadable source must not pass for an empty one; otherwise a failed read would be reported
// as missing rules and records and could lead to repairs nobody needs.
TEST(DriftTest, UnreadablePartsAreListedAsUncheckedAndTheRestCompared) {
  DriftWorld world;
  // Copied to the only published tunnel, so its rules are unreadable while the zone's records can
  // still be read.
  world.ingress = Fail("HTTP 403");
  // An empty list that was read successfully, which does count as a missing record.
  world.records->clear();
  const DriftReport report = world.Compare();
  ASSERT_EQ(report.unchecked.size(), 1u);
  // The tunnel is labelled by its name from the store, and the error text is passed on unchanged.
  EXPECT_EQ(report.unchecked[0].part, "隧道 main 的入口规则");
  EXPECT_EQ(report.unchecked[0].error, "HTTP 403");
  // The missing record is the one item; the mapping's ingress rule, which could not be looked for,
  // is not reported as missing.
  ASSERT_EQ(report.items.size(), 1u);
  EXPECT_EQ(report.items[0].kind, kCNAMEMissing);

  // Starts again from the clean state, so that nothing of the first part carries over.
  world = DriftWorld();
  world.records = Fail("HTTP 500");
  world.tunnels.clear();  // an unnamed tunnel is labelled by its id
  world.ingress = Fail("timeout");
  const DriftReport both = world.Compare();
  // Both sources failed. The unchecked parts come in the same order as the differences: ingress,
  // then DNS.
  ASSERT_EQ(both.unchecked.size(), 2u);
  EXPECT_EQ(both.unchecked[0].part, "隧道 tunnel-1 的入口规则");
  EXPECT_EQ(both.unchecked[1].part, "域名 example.com 的 DNS 记录");
  EXPECT_EQ(both.unchecked[1].error, "HTTP 500");
  // With nothing readable there is nothing to compare, so no difference may be claimed.
  EXPECT_TRUE(both.items.empty());
}

// These are the tunnels whose rules have to be read before a comparison; Compare relies on the
// same function to fill its cloud view.
TEST(DriftTest, PublishedTunnelsAreTheDefaultAndTheMappingsOnes) {
  DriftWorld world;
  // Differs from the tunnel of every mapping, so its presence in the result can only come from
  // being the default.
  world.default_tunnel = "tunnel-0";
  world.mappings.push_back({.id = 8, .hostname = "b.example.com", .tunnel_id = "tunnel-2"});
  // Has no tunnel and must add nothing, not even an empty id.
  world.mappings.push_back({.id = 9, .hostname = "c.example.com"});
  const DriftStoreView view{world.mappings, world.domains, world.tunnels, world.default_tunnel};
  // Three ids from one default and three mappings: tunnel-0, then tunnel-1 and tunnel-2 from
  // mappings 7 and 8.
  EXPECT_EQ(PublishedTunnels(view), (std::set<std::string>{"tunnel-0", "tunnel-1", "tunnel-2"}));
}

// Checks the selection alone, without a report, so an id is accepted here even if no such
// difference exists; PlanRepair deals with that later.
TEST(DriftTest, SelectionWording) {
  struct Case {
    // Kinds first, then ids.
    DriftSelection selection;
    std::string error;  // "" when valid
  };
  // An orphan may be selected by id, but its kind is refused even beside a valid one, so that
  // records without a mapping are not deleted in bulk.
  const Case cases[] = {
      {{}, "请指定要修复的差异"},
      {{{"cname_missing"}, {}}, ""},
      {{{}, {"cname_orphan:zone-1:rec-old"}}, ""},
      {{{"cname_gone"}, {}}, "未知的差异类型: cname_gone"},
      {{{"ingress_rule_missing", "cname_orphan"}, {}}, "孤立的 CNAME 记录只能逐条删除"},
  };
  for (const auto& c : cases) {
    const Status valid = CheckSelection(c.selection);
    // The error is read only on a failure, since a success holds none.
    EXPECT_EQ(valid ? "" : valid.error().text(), c.error);
  }
}

// A plan only sorts the selection into items to repair and ids that cannot be; it carries nothing
// out.
TEST(DriftTest, PlanChoosesByKindAndByIdButOrphansOnlyById) {
  DriftWorld world;
  // These three changes give one difference each: a missing catch-all, a differing proxy setting
  // and an orphan.
  world.ingress->pop_back();
  world.records->at(0).proxied = false;
  world.records->push_back(Record("rec-old", "old.example.com", kDriftTarget));
  const DriftReport report = world.Compare();
  ASSERT_EQ(report.items.size(), 3u);

  // The kinds are given in the opposite order to the report's, to show that the report decides the
  // order. The orphan, not selected, stays out.
  DriftRepairPlan by_kind =
      PlanRepair(report, {{"cname_proxied_differs", "ingress_catch_all_missing"}, {}});
  ASSERT_EQ(by_kind.chosen.size(), 2u);
  EXPECT_EQ(by_kind.chosen[0].kind, kIngressCatchAllMissing);  // the report's order
  EXPECT_EQ(by_kind.chosen[1].kind, kCNAMEProxiedDiffers);
  EXPECT_TRUE(by_kind.outcome.failed.empty());

  // The orphan is named by kind and by id but must be chosen once. The second id matches nothing
  // in the report.
  DriftRepairPlan by_id = PlanRepair(
      report, {{"cname_orphan"}, {"cname_orphan:zone-1:rec-old", "cname_missing:zone-1:gone"}});
  ASSERT_EQ(by_id.chosen.size(), 1u);
  EXPECT_EQ(by_id.chosen[0].record_id, "rec-old");
  // An id that matches nothing is returned as a failure beside its message, not dropped, so each
  // id the operator chose is accounted for.
  ASSERT_EQ(by_id.outcome.failed.size(), 1u);
  EXPECT_EQ(by_id.outcome.failed[0].first, "cname_missing:zone-1:gone");
  EXPECT_EQ(by_id.outcome.failed[0].second, "该差异已不存在或无法检查，请重新检查");
  // Still empty, because nothing has been repaired at the planning stage.
  EXPECT_TRUE(by_id.outcome.repaired.empty());
}

// What happens depends on how the mapping was selected: by kind it is passed over, by id it is
// answered with an explanation.
TEST(DriftTest, MappingsOfUnboundDomainsAreNeverRepairedButSaySo) {
  DriftWorld world;
  // Removes the domain, which makes mapping 7 unbound; the missing catch-all adds a repairable
  // difference for contrast.
  world.domains.clear();
  world.ingress->pop_back();
  const DriftReport report = world.Compare();
  ASSERT_EQ(report.items.size(), 2u);
  const std::string unbound = "mapping_domain_unbound:7:app.example.com";
  // The unbound mapping comes last, after the catch-all at index 0.
  EXPECT_EQ(report.items[1].id, unbound);

  // "Repair all" sends every kind: the unbound mapping is left alone, silently.
  DriftRepairPlan by_kind =
      PlanRepair(report, {{"ingress_catch_all_missing", "mapping_domain_unbound"}, {}});
  ASSERT_EQ(by_kind.chosen.size(), 1u);
  EXPECT_EQ(by_kind.chosen[0].kind, kIngressCatchAllMissing);
  EXPECT_TRUE(by_kind.outcome.failed.empty());
  // The kind must pass the check even though nothing repairs it, or a request naming every
  // repairable kind together with it would be refused as a whole.
  EXPECT_TRUE(CheckSelection({{"mapping_domain_unbound"}, {}}).has_value());

  // Chosen by itself, it fails with what the operator can do.
  DriftRepairPlan by_id = PlanRepair(report, {{}, {unbound}});
  // The id does exist in the report, so the message differs from the one for a difference that has
  // gone.
  EXPECT_TRUE(by_id.chosen.empty());
  ASSERT_EQ(by_id.outcome.failed.size(), 1u);
  EXPECT_EQ(by_id.outcome.failed[0].first, unbound);
  EXPECT_EQ(by_id.outcome.failed[0].second,
            "无法自动修复：该映射所属的域名已解除绑定，请重新绑定域名或删除这条映射");
}

// No cloud view is involved, so unbound mappings can be listed when Cloudflare cannot be reached.
TEST(DriftTest, UnboundMappingsAreReadFromTheStoreAlone) {
  DriftWorld world;
  const DriftStoreView bound{world.mappings, world.domains, world.tunnels, world.default_tunnel};
  EXPECT_TRUE(UnboundMappings(bound).empty());
  world.domains.clear();
  const DriftStoreView unbound{world.mappings, world.domains, world.tunnels,
                               world.default_tunnel};
  ASSERT_EQ(UnboundMappings(unbound).size(), 1u);
  EXPECT_EQ(UnboundMappings(unbound)[0].kind, kMappingDomainUnbound);
  // In lower case, although the store holds the name with capitals.
  EXPECT_EQ(UnboundMappings(unbound)[0].hostname, "app.example.com");
}

// These predicates sort the kinds by the repair they need, and the unbound mapping falls into
// neither group tested here: it is no ingress kind and removes no record.
TEST(DriftTest, KindsAndTheirRepairs) {
  EXPECT_TRUE(IsDriftKind("cname_of_disabled_mapping"));
  EXPECT_TRUE(IsDriftKind("mapping_domain_unbound"));
  EXPECT_FALSE(IsIngressKind(kMappingDomainUnbound));
  EXPECT_FALSE(RemovesRecord(kMappingDomainUnbound));
  // A prefix shared by several kinds is not itself a kind, so the whole name has to match.
  EXPECT_FALSE(IsDriftKind("ingress_"));
  EXPECT_TRUE(IsIngressKind(kIngressCatchAllMissing));
  EXPECT_FALSE(IsIngressKind(kCNAMEMissing));
  // Removal applies where no enabled mapping wants the record: an orphan, or the leftover of a
  // disabled mapping. A record with the wrong target is still wanted, so its kind must not remove
  // it.
  EXPECT_TRUE(RemovesRecord(kCNAMEOrphan));
  EXPECT_TRUE(RemovesRecord(kCNAMEOfDisabledMapping));
  EXPECT_FALSE(RemovesRecord(kCNAMETargetDiffers));
}

// Whole strings are compared, so an added, dropped or reordered key fails the test.
TEST(DriftTest, AnswersHaveTheirKeysInByteOrder) {
  DriftReport report;
  // The zone "z", the empty record id and the mapping id 3 are set but absent from the expected
  // answer: those fields stay internal.
  report.items.push_back({"cname_missing:z:a", "cname_missing", "说明", "a", "t", "z", "", 3});
  report.unchecked.push_back({"Cloudflare", "未配置"});
  EXPECT_EQ(
      ToJson(report).Encode(),
      R"({"items":[{"description":"说明","hostname":"a","id":"cname_missing:z:a",)"
      R"("kind":"cname_missing","tunnel_id":"t"}],"unchecked":[{"error":"未配置","part":"Cloudflare"}]})");
  // The members are declared with repaired first, but in the answer "failed" comes first by byte
  // order. Each failed pair becomes an object with an id and an error.
  DriftRepairOutcome outcome{{"a"}, {{"b", "失败"}}};
  EXPECT_EQ(ToJson(outcome).Encode(), R"({"failed":[{"error":"失败","id":"b"}],"repaired":["a"]})");
}

}  // namespace
}  // namespace qv::insight

namespace qv::insight {
namespace {

// A protected app.example.com whose application and policy agree with the store.
struct AccessWorld : DriftWorld {
  // Linked to the mapping by mapping_id 7, and to the application and policy below by their ids. A
  // difference in either link counts as drift.
  std::vector<store::Protection> protections{{.mapping_id = 7,
                                              .app_id = "app-1",
                                              .policy_id = "pol-1",
                                              .emails = {"alice@example.com"},
                                              .domains = {"example.org"},
                                              .session_duration = "24h"}};
  // Agrees with the protection in every compared part: one public destination, one policy, one
  // identity provider. The cases break these one by one.
  cf::AccessApp app{.id = "app-1",
                    .name = "app.example.com",
                    .domain = "app.example.com",
                    .type = "self_hosted",
                    .destinations = {{"public", "app.example.com"}},
                    .session_duration = "24h",
                    .allowed_idps = {"otp"},
                    .policies = {{"pol-1", 1}}};
  // Lists the domain before the address, and the address with a capital, unlike the store. The
  // unchanged case expects no difference, so neither order nor case may matter.
  cf::AccessPolicy policy{.id = "pol-1",
                          .decision = "allow",
                          .include = {{"email_domain", "example.org"},
                                      {"email", "Alice@example.com"}},
                          .session_duration = "24h",
                          .app_count = 1};

  // Returns the kinds alone, in the report's order, and checks on the way what is the same for
  // every Access difference, so the table can stay short.
  std::vector<std::string> Kinds() const {
    // The fifth member is what brings Access into the comparison; DriftWorld's own view has only
    // the first four.
    const DriftStoreView view{mappings, domains, tunnels, default_tunnel, &protections};
    DriftCloudView cloud;
    for (const auto& id : PublishedTunnels(view)) cloud.ingress.try_emplace(id, ingress);
    cloud.dns.try_emplace(kDriftZone, records);
    // Setting the two Access members marks them as read. A case that changes an id therefore
    // leaves a list in which the expected entry cannot be found.
    cloud.access_apps = std::vector<cf::AccessApp>{app};
    cloud.access_policies = std::vector<cf::AccessPolicy>{policy};
    std::vector<std::string> kinds;
    for (const auto& item : CompareWithCloudflare(view, cloud).items) {
      // The inherited rules and records stay clean, so any difference that is not about mapping
      // 7's protection fails here.
      EXPECT_EQ(item.mapping_id, 7);
      EXPECT_EQ(item.id, item.kind + ":access:app.example.com");
      kinds.push_back(item.kind);
    }
    return kinds;
  }
};

// Both directions count: a rule added to the policy lets more people in and a removed one shuts
// people out, and each has to be reported.
TEST(DriftTest, ProtectedMappingsAreComparedWithTheirApplicationAndPolicy) {
  using Kinds = std::vector<std::string>;
  // A missing application has a kind of its own, but a missing policy does not: the policy renamed
  // to "gone" is expected as access_policy_differs.
  const std::vector<std::pair<std::function<void(AccessWorld&)>, Kinds>> cases = {
      {[](AccessWorld&) {}, {}},
      {[](AccessWorld& w) { w.app.id = "someone-else"; }, {"access_app_missing"}},
      {[](AccessWorld& w) { w.app.domain = "other.example.com"; }, {"access_app_differs"}},
      {[](AccessWorld& w) { w.app.destinations.push_back({"public", "x.example.com"}); },
       {"access_app_differs"}},
      {[](AccessWorld& w) { w.app.policies = {{"pol-2", 1}}; }, {"access_app_differs"}},
      {[](AccessWorld& w) { w.app.allowed_idps.push_back("github"); }, {"access_app_differs"}},
      {[](AccessWorld& w) { w.policy.id = "gone"; }, {"access_policy_differs"}},
      {[](AccessWorld& w) { w.policy.decision = "bypass"; }, {"access_policy_differs"}},
      {[](AccessWorld& w) { w.policy.include.push_back({"everyone", ""}); },
       {"access_policy_differs"}},
      {[](AccessWorld& w) { w.policy.include.pop_back(); }, {"access_policy_differs"}},
      {[](AccessWorld& w) { w.policy.session_duration = "720h"; }, {"access_policy_differs"}},
      {[](AccessWorld& w) {
         // Neither can be found. The missing application must not hide the policy's difference,
         // and the application comes first.
         w.app.id = "x";
         w.policy.id = "y";
       },
       {"access_app_missing", "access_policy_differs"}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // A new world for each case, so changes do not add up. The index in the message identifies the
    // case, as the table has no names.
    AccessWorld world;
    cases[i].first(world);
    EXPECT_EQ(world.Kinds(), cases[i].second) << "case " << i;
  }
}

// Three situations are told apart: not read at all, read with a failure, and read successfully but
// empty.
TEST(DriftTest, AccessIsLeftOutUnlessReadAndUncheckedWhenUnreadable) {
  AccessWorld world;
  const DriftStoreView view{world.mappings, world.domains, world.tunnels, world.default_tunnel,
                            &world.protections};
  DriftCloudView cloud;  // Access not read: nothing about it
  // The protection is in the store, yet with Access not read it must not be reported as missing.
  EXPECT_TRUE(CompareWithCloudflare(view, cloud).items.empty());
  // Only the applications fail; the policies are readable and empty. Taken alone, that empty list
  // would look like a missing policy, but no item may come of it while the applications are
  // unknown.
  cloud.access_apps = Result<std::vector<cf::AccessApp>>(std::unexpected(Error("拒绝")));
  cloud.access_policies = std::vector<cf::AccessPolicy>{};
  const DriftReport report = CompareWithCloudflare(view, cloud);
  EXPECT_TRUE(report.items.empty());
  // Access gives a single entry, not one for each list. The rules and records, absent from this
  // view, give none: a part is unchecked only if its read failed.
  ASSERT_EQ(report.unchecked.size(), 1u);
  EXPECT_EQ(report.unchecked[0].part, msg::kDriftSourceAccess);
  EXPECT_EQ(report.unchecked[0].error, "拒绝");
  EXPECT_TRUE(IsDriftKind(kAccessAppMissing));
  // Access kinds form a group apart from ingress and CNAME kinds, so each difference is handled by
  // the repair meant for it.
  EXPECT_TRUE(IsAccessKind(kAccessPolicyDiffers));
  EXPECT_FALSE(IsAccessKind(kCNAMEMissing));
  EXPECT_FALSE(IsIngressKind(kAccessAppDiffers));
}

}  // namespace
}  // namespace qv::insight
