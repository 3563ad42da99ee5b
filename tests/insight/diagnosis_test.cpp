// Diagnosis: a mapping whose whole path is sound, then one broken part at a time, and what
// each check says of it: passed, failed with which words and hint, or not checked (and not
// read from Cloudflare either).
#include "insight/diagnosis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>

namespace qv::insight {
namespace {

// The mapping's service and the service of its ingress rule are both this string, so the healthy
// path matches by construction. Diagnose also expects the service check to be asked for exactly
// it.
constexpr char kPathService[] = "http://127.0.0.1:8080";
// Expected where the cure is to switch the mapping on: a disabled mapping, and a CNAME missing
// because of one.
constexpr char kEnableHint[] = "在映射列表中启用该映射。";
// Expected where the record or rule on Cloudflare is missing or differs from the mapping.
constexpr char kRepairHint[] = "在概览的「配置差异」中修复，或在映射列表中重新保存该映射。";

// Cloudflare's answers, and the reads made of them, in order.
class FakeReader final : public PathReader {
 public:
  // Each answer starts out as a success. A case either edits the value in place through -> or
  // replaces the whole Result with Fail, which stands for an unreadable source.
  Result<cf::Zone> zone = cf::Zone{.id = "zone-1", .name = "example.com", .status = "active"};
  // Two layers with different meanings: a failed Result is a read that went wrong, while a success
  // holding nullopt is a zone without such a record. CNAMEUnreadable and CNAMEMissing expect
  // different states for the two.
  Result<std::optional<cf::DNSRecord>> cname =
      std::optional<cf::DNSRecord>(cf::DNSRecord{.id = "rec",
                                                 .type = "CNAME",
                                                 .name = "app.example.com",
                                                 .content = "tunnel-1.cfargotunnel.com",
                                                 .proxied = true});
  // Three connections over two connectors, but e2 is pending a reconnect. ConnectorsOnline expects
  // the words to say 2, so e2 must not be counted.
  Result<std::vector<cf::TunnelClient>> connectors = std::vector<cf::TunnelClient>{
      {.id = "c1", .conns = {{.id = "e1"}, {.id = "e2", .is_pending_reconnect = true}}},
      {.id = "c2", .conns = {{.id = "e3"}}}};
  // The rule with an empty hostname is the catch-all and comes last. The mapping's rule sits at
  // index 0, which the ingress cases rely on when they erase or edit it.
  Result<cf::TunnelConfiguration> ingress = cf::TunnelConfiguration{
      .config = {{{"app.example.com", kPathService, ""}, {"", "http_status:404", ""}}}};
  // One string rather than a list, so a single comparison covers which reads were made, with which
  // arguments, and in what order. Nothing clears it, so a reader serves one diagnosis.
  std::string reads;

  // The read is noted before the answer is returned, so a read that fails is recorded too:
  // ZoneUnreadable still expects "zone:zone-1".
  Result<cf::Zone> Zone(const std::string& zone_id) override {
    Read("zone:" + zone_id);
    return zone;
  }
  // The host is recorded as received. The mapping spells it with capitals and the expected reads
  // have it in lower case, so the diagnosis has to fold the case before it asks.
  Result<std::optional<cf::DNSRecord>> CNAME(const std::string& zone_id,
                                             const std::string& host) override {
    Read("cname:" + zone_id + "/" + host);
    return cname;
  }
  // The recorded id shows which tunnel the diagnosis settled on, the mapping's own or one taken
  // from the CNAME.
  Result<std::vector<cf::TunnelClient>> Connectors(const std::string& tunnel_id) override {
    Read("connectors:" + tunnel_id);
    return connectors;
  }
  Result<cf::TunnelConfiguration> Ingress(const std::string& tunnel_id) override {
    Read("ingress:" + tunnel_id);
    return ingress;
  }

 private:
  // The separator goes before each entry but the first, so there is no leading or trailing space
  // to allow for in the expected strings.
  void Read(const std::string& what) { reads += (reads.empty() ? "" : " ") + what; }
};

// Everything one diagnosis depends on, healthy by default. A case changes one or two members and
// leaves the rest, so a changed state can be traced to that change.
struct PathWorld {
  // The capitals in the hostname are deliberate test data: records, rules, reads and messages all
  // use the lower-case form, so a comparison that minded case would fail even the healthy path.
  store::Mapping mapping{.id = 7,
                         .hostname = "App.Example.com",
                         .service = kPathService,
                         .enabled = true,
                         .proxied = true,
                         .domain_id = 1,
                         .tunnel_id = "tunnel-1"};
  FakeReader cloudflare;
  // When false, the facts carry an error in place of the reader, and that error's text is what
  // zone_active must show.
  bool credential = true;
  std::string zone_id = "zone-1";
  ServiceResult service{ServiceState::kUp, 3, "HTTP 200"};

  // The reader is passed as a pointer to this world's own member, so the reads can be inspected in
  // the same world afterwards.
  std::vector<DiagnosisCheck> Diagnose() {
    const PathFacts facts{
        mapping,
        credential ? Result<PathReader*>(&cloudflare) : Fail("未配置 Cloudflare API Token"),
        zone_id};
    // Stands in for the real check of the local service. The expectation inside runs only if the
    // diagnosis calls it; that it was called shows in the local_service words, which contain this
    // result's text.
    return DiagnoseMapping(facts, [this](std::string_view s) {
      EXPECT_EQ(s, kPathService);
      return service;
    });
  }
};

// One character per check: '+' passed, '-' failed, '.' not checked.
std::string States(const std::vector<DiagnosisCheck>& checks) {
  // For example, the answers true, false and nullopt give "+-.".
  std::string states;
  // The emptiness test has to come first, because *c.ok on an empty optional is undefined. !c.ok
  // asks whether there is an answer, not whether the answer is false.
  for (const auto& c : checks) states += !c.ok ? '.' : *c.ok ? '+' : '-';
  return states;
}

// A case compares the states of all six checks but the detail and hint of one, so a situation that
// affects two checks' words needs two cases.
struct DiagnosisCase {
  std::string name;
  // Applied to a fresh healthy PathWorld before the diagnosis; an empty body keeps the path sound.
  std::function<void(PathWorld&)> change;
  std::string states;  // of zone_active, cname, tunnel_connectors, ingress_rule,
                       // local_service, mapping_enabled
  std::string reads;   // the Cloudflare reads made, in order
  std::string check;   // the check whose words are compared
  std::string detail;
  std::string hint;
};

// A failing case is named, not dumped as bytes.
void PrintTo(const DiagnosisCase& c, std::ostream* os) { *os << c.name; }

class DiagnosisCaseTest : public testing::TestWithParam<DiagnosisCase> {};

// The states are compared by position, so the names and their order are verified first; a
// reordered check would otherwise be blamed on the wrong letter.
TEST_P(DiagnosisCaseTest, SaysWhatItFound) {
  const DiagnosisCase& c = GetParam();
  PathWorld world;
  c.change(world);
  const std::vector<DiagnosisCheck> checks = world.Diagnose();
  // An assertion, not an expectation: the loop below indexes names, which has six entries, by the
  // number of checks.
  ASSERT_EQ(checks.size(), 6u);
  const char* names[] = {"zone_active",  "cname",         "tunnel_connectors",
                         "ingress_rule", "local_service", "mapping_enabled"};
  for (size_t i = 0; i < checks.size(); ++i) EXPECT_EQ(checks[i].name, names[i]);
  EXPECT_EQ(States(checks), c.states);
  EXPECT_EQ(world.cloudflare.reads, c.reads);
  // Looked up by name through the projection. The assertion after it stops the test before the end
  // iterator is dereferenced, and also catches a misspelt check name in a case.
  auto named = std::ranges::find(checks, c.check, &DiagnosisCheck::name);
  ASSERT_NE(named, checks.end()) << c.check;
  EXPECT_EQ(named->detail, c.detail);
  EXPECT_EQ(named->hint, c.hint);
}

// The reads of a diagnosis that gets through the whole path. A diagnosis that stops early leaves a
// shorter beginning of this string, such as "zone:zone-1" alone.
constexpr char kAllReads[] =
    "zone:zone-1 cname:zone-1/app.example.com connectors:tunnel-1 ingress:tunnel-1";
constexpr char kSkipped[] = "未检查：前面的检查已失败";

// A failed zone leaves the next three checks at '.', while local_service and mapping_enabled still
// run because they need nothing from Cloudflare: "-...++". A failed read of the CNAME or the
// connectors stops the Cloudflare checks after it, but a finding does not: no connector online
// still gives "++-+++" with all four reads. The test names come from the name member, so names
// must be unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Diagnosis, DiagnosisCaseTest,
    testing::Values(
        // zone_active
        DiagnosisCase{"ZoneActive", [](PathWorld&) {}, "++++++", kAllReads, "zone_active",
                      "域名 example.com 已激活", ""},
        DiagnosisCase{"NoCredential", [](PathWorld& w) { w.credential = false; }, "-...++", "",
                      "zone_active", "未配置 Cloudflare API Token",
                      "在「凭证管理」中保存可用的 API Token。"},
        DiagnosisCase{"NoBoundDomain", [](PathWorld& w) { w.zone_id.clear(); }, "-...++", "",
                      "zone_active", "主机名不属于任何已绑定域名",
                      "在「域名管理」中绑定该主机名所在的域名。"},
        DiagnosisCase{"ZoneUnreadable", [](PathWorld& w) { w.cloudflare.zone = Fail("HTTP 403"); },
                      "-...++", "zone:zone-1", "zone_active", "HTTP 403",
                      "检查 API Token 的权限与网络连接后重试。"},
        DiagnosisCase{"ZonePending", [](PathWorld& w) { w.cloudflare.zone->status = "pending"; },
                      "-...++", "zone:zone-1", "zone_active",
                      "域名 example.com 的状态为 pending，尚未激活",
                      "在域名注册商处把名称服务器改为 Cloudflare 分配的名称服务器，并等待激活。"},
        DiagnosisCase{"LaterChecksSkipped", [](PathWorld& w) { w.cloudflare.zone = Fail("x"); },
                      "-...++", "zone:zone-1", "ingress_rule", kSkipped, ""},
        // cname
        DiagnosisCase{"CNAMEToTheTunnel", [](PathWorld&) {}, "++++++", kAllReads, "cname",
                      "CNAME 指向 tunnel-1.cfargotunnel.com，已开启代理", ""},
        DiagnosisCase{"CNAMEUnreadable",
                      [](PathWorld& w) { w.cloudflare.cname = Fail("HTTP 500"); }, "+-..++",
                      "zone:zone-1 cname:zone-1/app.example.com", "cname", "HTTP 500",
                      "检查 API Token 的 DNS 读取权限后重试。"},
        DiagnosisCase{"CNAMEMissing", [](PathWorld& w) { w.cloudflare.cname->reset(); }, "+-++++",
                      kAllReads, "cname", "没有 app.example.com 的 CNAME 记录", kRepairHint},
        DiagnosisCase{"CNAMEMissingOfDisabledMapping",
                      [](PathWorld& w) {
                        // Clears the inner optional: the read succeeded and found no record.
                        w.cloudflare.cname->reset();
                        // Disabling changes two things against CNAMEMissing: the last state
                        // becomes '-', and the hint for the missing record becomes the one about
                        // enabling, not repairing.
                        w.mapping.enabled = false;
                      },
                      "+-+++-", kAllReads, "cname", "没有 app.example.com 的 CNAME 记录",
                      kEnableHint},
        DiagnosisCase{
            "CNAMEPointingElsewhere",
            [](PathWorld& w) { (*w.cloudflare.cname)->content = "elsewhere.example.net"; },
            "+-++++", kAllReads, "cname", "CNAME 指向 elsewhere.example.net，而不是映射的隧道",
            kRepairHint},
        DiagnosisCase{
            "CNAMEToAnotherTunnel",
            [](PathWorld& w) { (*w.cloudflare.cname)->content = "Tunnel-2.cfargotunnel.com"; },
            "+-++++", kAllReads, "cname", "CNAME 指向 Tunnel-2.cfargotunnel.com，而不是映射的隧道",
            kRepairHint},
        DiagnosisCase{"CNAMENotProxied",
                      [](PathWorld& w) { (*w.cloudflare.cname)->proxied = false; }, "+-++++",
                      kAllReads, "cname", "CNAME 未开启云端代理，访客无法经隧道访问",
                      "在映射中开启云端代理，或在「配置差异」中修复。"},
        DiagnosisCase{"TunnelLearnedFromTheCNAME",
                      [](PathWorld& w) {
                        // With no tunnel recorded, the id has to come from the CNAME's target:
                        // tunnel-9 is its first label, and both later reads must ask for tunnel-9.
                        w.mapping.tunnel_id.clear();
                        (*w.cloudflare.cname)->content = "tunnel-9.cfargotunnel.com";
                      },
                      "++++++",
                      "zone:zone-1 cname:zone-1/app.example.com connectors:tunnel-9 "
                      "ingress:tunnel-9",
                      "cname", "CNAME 指向 tunnel-9.cfargotunnel.com，已开启代理", ""},
        // tunnel_connectors
        DiagnosisCase{"ConnectorsOnline", [](PathWorld&) {}, "++++++", kAllReads,
                      "tunnel_connectors", "隧道有 2 条在线连接", ""},
        DiagnosisCase{"NoTunnelKnown",
                      [](PathWorld& w) {
                        // Neither source gives a tunnel id now, since the target is not a tunnel
                        // address. tunnel_connectors fails without a read, and ingress_rule is
                        // left unchecked.
                        w.mapping.tunnel_id.clear();
                        (*w.cloudflare.cname)->content = "elsewhere.example.net";
                      },
                      "+--.++", "zone:zone-1 cname:zone-1/app.example.com", "tunnel_connectors",
                      "映射没有记录隧道", "在映射列表中重新保存该映射，让面板为它指定隧道。"},
        DiagnosisCase{"ConnectorsUnreadable",
                      [](PathWorld& w) { w.cloudflare.connectors = Fail("HTTP 404"); }, "++-.++",
                      "zone:zone-1 cname:zone-1/app.example.com connectors:tunnel-1",
                      "tunnel_connectors", "HTTP 404",
                      "确认该隧道仍在 Cloudflare 账户中，必要时在「隧道管理」中重新同步。"},
        DiagnosisCase{"NoConnectorOnline", [](PathWorld& w) { w.cloudflare.connectors->resize(0); },
                      "++-+++", kAllReads, "tunnel_connectors",
                      "隧道没有在线的连接器，访客会看到错误 1033",
                      "在「本机连接器」中启动连接器，或在运行该隧道的机器上启动 cloudflared。"},
        // ingress_rule
        DiagnosisCase{"IngressRule", [](PathWorld&) {}, "++++++", kAllReads, "ingress_rule",
                      "入口规则 app.example.com → http://127.0.0.1:8080", ""},
        DiagnosisCase{"IngressUnreadable",
                      [](PathWorld& w) { w.cloudflare.ingress = Fail("HTTP 502"); }, "+++-++",
                      kAllReads, "ingress_rule", "HTTP 502", "检查网络与 API Token 权限后重试。"},
        DiagnosisCase{"IngressRuleMissing",
                      [](PathWorld& w) {
                        // Leaves only the catch-all, which must not be taken for a rule of this
                        // hostname.
                        w.cloudflare.ingress->config.ingress.erase(
                            w.cloudflare.ingress->config.ingress.begin());
                      },
                      "+++-++", kAllReads, "ingress_rule", "隧道的入口规则中没有 app.example.com",
                      kRepairHint},
        DiagnosisCase{"IngressServiceDiffers",
                      [](PathWorld& w) {
                        // The rule exists but its service differs; the detail has to name both,
                        // the cloud's first.
                        w.cloudflare.ingress->config.ingress[0].service = "http://127.0.0.1:9";
                        // Also turns the last state into '-', so two checks fail at once.
                        w.mapping.enabled = false;  // the repair hint all the same
                      },
                      "+++-+-", kAllReads, "ingress_rule",
                      "入口规则把 app.example.com 转发到 http://127.0.0.1:9，映射中为 "
                      "http://127.0.0.1:8080",
                      kRepairHint},
        // local_service
        DiagnosisCase{"ServiceUp", [](PathWorld&) {}, "++++++", kAllReads, "local_service",
                      "http://127.0.0.1:8080 可以访问（HTTP 200）", ""},
        DiagnosisCase{"ServiceDown",
                      [](PathWorld& w) {
                        // The text is quoted in the detail's parentheses; the number is not
                        // expected in the words.
                        w.service = {ServiceState::kDown, 1, "连接被拒绝"};
                      },
                      "++++-+", kAllReads, "local_service",
                      "http://127.0.0.1:8080 无应答（连接被拒绝），访客会看到错误 502",
                      "启动本地服务，或核对映射中的服务地址。"},
        DiagnosisCase{"ServiceUnknown",
                      [](PathWorld& w) {
                        // A check that could not be made is neither passed nor failed: the state
                        // is '.', the text is used as the whole detail, and there is no hint.
                        w.service = {ServiceState::kUnknown, {}, "无法检查"};
                      },
                      "++++.+", kAllReads, "local_service", "无法检查", ""},
        DiagnosisCase{"ServiceCheckedWithoutCloudflare",
                      [](PathWorld& w) {
                        // Without a credential no Cloudflare read may happen, hence the empty
                        // reads, yet the local service is still examined and its failure reported:
                        // "-...-+".
                        w.credential = false;
                        // A different text from ServiceDown's, so the words are shown to come from
                        // the result.
                        w.service = {ServiceState::kDown, 1, "超时"};
                      },
                      "-...-+", "", "local_service",
                      "http://127.0.0.1:8080 无应答（超时），访客会看到错误 502",
                      "启动本地服务，或核对映射中的服务地址。"},
        // mapping_enabled
        DiagnosisCase{"MappingEnabled", [](PathWorld&) {}, "++++++", kAllReads, "mapping_enabled",
                      "映射已启用", ""},
        DiagnosisCase{"MappingDisabled", [](PathWorld& w) { w.mapping.enabled = false; }, "+++++-",
                      kAllReads, "mapping_enabled", "映射已停用", kEnableHint}),
    [](const testing::TestParamInfo<DiagnosisCase>& info) { return info.param.name; });

// Built by hand, without a diagnosis, to cover the two values a reader could confuse: null for
// unchecked and false for failed.
TEST(DiagnosisTest, AnswerHasItsKeysInByteOrderAndNullForUnchecked) {
  // The order of the list is kept in the answer; only the keys inside each object are sorted.
  const std::vector<DiagnosisCheck> checks{{"cname", std::nullopt, "未检查", ""},
                                           {"zone_active", false, "失败", "提示"}};
  // Compared as one whole string, which pins key order, the empty hint that is still written out,
  // and text outside ASCII that is left unescaped.
  EXPECT_EQ(ToJson(checks).Encode(),
            R"({"checks":[{"check":"cname","detail":"未检查","hint":"","ok":null},)"
            R"({"check":"zone_active","detail":"失败","hint":"提示","ok":false}]})");
}

}  // namespace
}  // namespace qv::insight
