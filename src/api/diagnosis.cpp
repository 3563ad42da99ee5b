// Diagnosis of one mapping: the path of a visitor's request, checked step by step.
#include <fmt/core.h>

#include <optional>

#include "api/server.h"
#include "core/text.h"
#include "insight/service_check.h"

namespace qv::api {

namespace {

// One row of the diagnosis. An empty `ok` becomes JSON null in the answer, so the console can tell
// "not checked" from a failure.
struct DiagnosisCheck {
  std::string name;
  std::optional<bool> ok;  // nullopt: not checked
  std::string detail;
  std::string hint;  // what to do, for a failed check
};

DiagnosisCheck Passed(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail), ""};
}
DiagnosisCheck Failed(std::string name, std::string detail, std::string hint) {
  return {std::move(name), false, std::move(detail), std::move(hint)};
}
// The fixed text blames an earlier failure, so this fits only the steps passed over once `cloud`
// is false. A check that ran without a verdict fills the struct directly, as local_service does.
DiagnosisCheck Skipped(std::string name) {
  return {std::move(name), std::nullopt, "未检查：前面的检查已失败", ""};
}

// Picked by `m.enabled` when a record or rule is missing or the CNAME target is wrong: a disabled
// mapping has to be enabled before a repair makes sense.
constexpr char kEnableHint[] = "在映射列表中启用该映射。";
constexpr char kRepairHint[] = "在概览的「配置差异」中修复，或在映射列表中重新保存该映射。";

}  // namespace

// Walks zone, CNAME, tunnel connectors, ingress rule, local service and the mapping's own switch.
// Each step adds exactly one row on whichever branch it takes, so the answer has six rows in a
// fixed order.
OrderedJson Server::diagnoseMapping(const store::Mapping& m) {
  std::vector<DiagnosisCheck> checks;
  const std::string host = ToLower(m.hostname);
  // Set once a failure makes the remaining Cloudflare checks meaningless.
  bool cloud = true;
  std::string zone_id, zone_name;
  auto client = publish::CloudflareClient(store_);
  if (!client) {
    checks.push_back(
        Failed("zone_active", client.error().text(), "在「凭证管理」中保存可用的 API Token。"));
    cloud = false;
  } else {
    // The recorded domain wins. With domain_id 0, or when that domain can't be read, the zone is
    // looked up from the hostname, and zone_id stays empty if that fails too.
    if (auto domain = store_.GetDomain(m.domain_id); m.domain_id > 0 && domain) {
      zone_id = domain->zone_id;
      zone_name = domain->name;
    } else if (auto zone = publisher_.ZoneIDForHostname(host)) {
      zone_id = *zone;
    }
    // An unknown zone is turned into a failed Result without calling Cloudflare, so both kinds of
    // failure share the branch below, where zone_id.empty() picks the hint.
    auto zone = zone_id.empty() ? Result<cf::Zone>(Fail("主机名不属于任何已绑定域名"))
                                : client->GetZone(zone_id);
    if (!zone) {
      checks.push_back(Failed("zone_active", zone.error().text(),
                              zone_id.empty() ? "在「域名管理」中绑定该主机名所在的域名。"
                                              : "检查 API Token 的权限与网络连接后重试。"));
      cloud = false;
    } else if (zone->status != "active") {
      checks.push_back(Failed(
          "zone_active", fmt::format("域名 {} 的状态为 {}，尚未激活", zone->name, zone->status),
          "在域名注册商处把名称服务器改为 Cloudflare 分配的名称服务器，并等待激活。"));
      cloud = false;
    } else {
      checks.push_back(Passed("zone_active", fmt::format("域名 {} 已激活", zone->name)));
    }
  }

  // The tunnel the hostname should reach; a mapping stored without one follows its CNAME.
  std::string tunnel_id = m.tunnel_id;
  // Two levels are tested in order: `!record` means the lookup itself failed, `!*record` that it
  // worked and found no CNAME. Only the first clears `cloud`; after a missing or wrong record the
  // tunnel can still be examined.
  if (!cloud) {
    checks.push_back(Skipped("cname"));
  } else if (auto record = client->FindDNSByName(zone_id, host, "CNAME"); !record) {
    checks.push_back(
        Failed("cname", record.error().text(), "检查 API Token 的 DNS 读取权限后重试。"));
    cloud = false;
  } else if (!*record) {
    checks.push_back(Failed("cname", fmt::format("没有 {} 的 CNAME 记录", host),
                            m.enabled ? kRepairHint : kEnableHint));
  } else {
    const std::string content = ToLower((*record)->content);
    const std::string suffix = "." + std::string(cf::kTunnelCNAMESuffix);
    // For a mapping without a tunnel, a target of "abc" plus the suffix yields tunnel "abc", which
    // the connector and ingress checks then use.
    if (tunnel_id.empty() && content.ends_with(suffix)) {
      tunnel_id = content.substr(0, content.size() - suffix.size());
    }
    // An id still empty here means the record is no tunnel target. Both sides are lowercased for
    // the comparison, while the message shows the content as Cloudflare returned it.
    if (tunnel_id.empty() || content != cf::TunnelCNAMETarget(ToLower(tunnel_id))) {
      checks.push_back(Failed("cname",
                              fmt::format("CNAME 指向 {}，而不是映射的隧道", (*record)->content),
                              m.enabled ? kRepairHint : kEnableHint));
    } else if (!(*record)->proxied) {
      checks.push_back(Failed("cname", "CNAME 未开启云端代理，访客无法经隧道访问",
                              "在映射中开启云端代理，或在「配置差异」中修复。"));
    } else {
      checks.push_back(
          Passed("cname", fmt::format("CNAME 指向 {}，已开启代理", (*record)->content)));
    }
  }

  if (!cloud) {
    checks.push_back(Skipped("tunnel_connectors"));
  } else if (tunnel_id.empty()) {
    checks.push_back(Failed("tunnel_connectors", "映射没有记录隧道",
                            "在映射列表中重新保存该映射，让面板为它指定隧道。"));
    // Without a tunnel id there is no configuration to ask for, so the ingress check is skipped as
    // well.
    cloud = false;
  } else if (auto clients = client->ListTunnelConnections(tunnel_id); !clients) {
    checks.push_back(Failed("tunnel_connectors", clients.error().text(),
                            "确认该隧道仍在 Cloudflare 账户中，必要时在「隧道管理」中重新同步。"));
    cloud = false;
  } else if (int active = cf::CountActiveConnections(*clients); active == 0) {
    // `cloud` stays true here: the tunnel's configuration is read from Cloudflare, not from a
    // connector, so the ingress rule can still be checked.
    checks.push_back(
        Failed("tunnel_connectors", "隧道没有在线的连接器，访客会看到错误 1033",
               "在「本机连接器」中启动连接器，或在运行该隧道的机器上启动 cloudflared。"));
  } else {
    checks.push_back(Passed("tunnel_connectors", fmt::format("隧道有 {} 条在线连接", active)));
  }

  if (!cloud) {
    checks.push_back(Skipped("ingress_rule"));
  } else if (auto config = client->GetTunnelConfig(tunnel_id); !config) {
    checks.push_back(
        Failed("ingress_rule", config.error().text(), "检查网络与 API Token 权限后重试。"));
  } else {
    const cf::IngressRule* rule = nullptr;
    for (const auto& r : config->config.ingress) {
      // The first rule with this hostname decides, as ingress rules are matched from the top.
      if (EqualFold(r.hostname, host)) {
        rule = &r;
        break;
      }
    }
    if (rule == nullptr) {
      checks.push_back(Failed("ingress_rule", fmt::format("隧道的入口规则中没有 {}", host),
                              m.enabled ? kRepairHint : kEnableHint));
    } else if (rule->service != m.service) {
      checks.push_back(Failed(
          "ingress_rule",
          fmt::format("入口规则把 {} 转发到 {}，映射中为 {}", host, rule->service, m.service),
          kRepairHint));
    } else {
      checks.push_back(
          Passed("ingress_rule", fmt::format("入口规则 {} → {}", host, rule->service)));
    }
  }

  // The local service is checked whatever Cloudflare said: it never calls Cloudflare.
  const insight::ServiceResult service = insight::CheckService(m.service);
  if (service.state == insight::ServiceState::kUp) {
    checks.push_back(
        Passed("local_service", fmt::format("{} 可以访问（{}）", m.service, service.detail)));
  } else if (service.state == insight::ServiceState::kDown) {
    checks.push_back(
        Failed("local_service",
               fmt::format("{} 无应答（{}），访客会看到错误 502", m.service, service.detail),
               "启动本地服务，或核对映射中的服务地址。"));
  } else {
    // Neither up nor down: the row carries no verdict, and the detail from CheckService explains
    // why.
    checks.push_back({"local_service", std::nullopt, service.detail, ""});
  }

  checks.push_back(m.enabled ? Passed("mapping_enabled", "映射已启用")
                             : Failed("mapping_enabled", "映射已停用", kEnableHint));

  OrderedJson list = OrderedJson::array();
  for (const auto& c : checks) {
    // A default-constructed OrderedJson is null, which is how an unset `ok` reaches the client.
    list.push_back({{"check", c.name},
                    {"ok", c.ok ? OrderedJson(*c.ok) : OrderedJson()},
                    {"detail", c.detail},
                    {"hint", c.hint}});
  }
  return {{"checks", std::move(list)}};
}

}  // namespace qv::api
