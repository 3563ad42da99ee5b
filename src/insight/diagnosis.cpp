// Diagnosis of one mapping: each step of a visitor's path is one small check, walked in
// order; a Cloudflare step whose ground has failed is not read.
#include "insight/diagnosis.h"

#include <fmt/core.h>

#include "cf/client.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::insight {

namespace {

constexpr auto& kEnableHint = msg::kHintEnableMapping;
constexpr auto& kRepairHint = msg::kHintRepairDrift;

DiagnosisCheck Passed(std::string name, std::string detail) {
  return {std::move(name), true, std::move(detail), ""};
}
DiagnosisCheck Failed(std::string name, std::string detail, std::string hint) {
  return {std::move(name), false, std::move(detail), std::move(hint)};
}
DiagnosisCheck Skipped(std::string name) {
  return {std::move(name), std::nullopt, msg::kCheckSkippedEarlierFailed, ""};
}

// The walk so far.
struct Walk {
  const store::Mapping& mapping;
  const std::string host;  // lower case
  // The tunnel the hostname should reach; a mapping stored without one follows its CNAME.
  std::string tunnel_id;
  // False once a failure makes the remaining Cloudflare checks meaningless.
  bool cloud = true;
  std::vector<DiagnosisCheck> checks;

  // The hint for a part that is missing or wrong: a disabled mapping is expected to lack it.
  const char* RepairHint() const { return mapping.enabled ? kRepairHint : kEnableHint; }
  void Add(DiagnosisCheck check, bool go_on = true) {
    checks.push_back(std::move(check));
    cloud = cloud && go_on;
  }
};

// zone_active: the zone that holds the hostname is active.
void CheckZone(Walk& w, const PathFacts& facts) {
  if (!facts.cloudflare) {
    return w.Add(Failed("zone_active", facts.cloudflare.error().text(), msg::kHintSaveApiToken),
                 false);
  }
  const bool bound = !facts.zone_id.empty();
  auto zone = bound ? (*facts.cloudflare)->Zone(facts.zone_id)
                    : Result<cf::Zone>(Fail(msg::kHostnameInNoBoundDomain));
  if (!zone) {
    return w.Add(Failed("zone_active", zone.error().text(),
                        bound ? msg::kHintCheckTokenAndNetwork : msg::kHintBindDomain),
                 false);
  }
  if (zone->status != "active") {
    return w.Add(Failed("zone_active", fmt::format(msg::kZoneNotActive, zone->name, zone->status),
                        msg::kHintChangeNameservers),
                 false);
  }
  w.Add(Passed("zone_active", fmt::format(msg::kZoneActive, zone->name)));
}

// cname, once the record is read: it points at the mapping's tunnel and is proxied.
// Learns the tunnel from the target when the mapping names none.
DiagnosisCheck RecordCheck(Walk& w, const cf::DNSRecord& record) {
  const std::string content = ToLower(record.content);
  const std::string suffix = "." + std::string(cf::kTunnelCNAMESuffix);
  if (w.tunnel_id.empty() && content.ends_with(suffix)) {
    w.tunnel_id = content.substr(0, content.size() - suffix.size());
  }
  if (w.tunnel_id.empty() || content != cf::TunnelCNAMETarget(ToLower(w.tunnel_id))) {
    return Failed("cname", fmt::format(msg::kCnamePointsElsewhere, record.content), w.RepairHint());
  }
  if (!record.proxied) {
    return Failed("cname", msg::kCnameNotProxied, msg::kHintEnableProxy);
  }
  return Passed("cname", fmt::format(msg::kCnameOk, record.content));
}

// cname: the hostname has a CNAME record to its tunnel.
void CheckCNAME(Walk& w, const PathFacts& facts) {
  if (!w.cloud) return w.Add(Skipped("cname"));
  auto record = (*facts.cloudflare)->CNAME(facts.zone_id, w.host);
  if (!record) {
    return w.Add(Failed("cname", record.error().text(), msg::kHintCheckDnsReadPermission), false);
  }
  if (!*record) {
    return w.Add(Failed("cname", fmt::format(msg::kCnameMissing, w.host), w.RepairHint()));
  }
  w.Add(RecordCheck(w, **record));
}

// tunnel_connectors: a connector of the tunnel is online.
void CheckConnectors(Walk& w, const PathFacts& facts) {
  if (!w.cloud) return w.Add(Skipped("tunnel_connectors"));
  if (w.tunnel_id.empty()) {
    return w.Add(Failed("tunnel_connectors", msg::kMappingWithoutTunnel, msg::kHintResaveMapping),
                 false);
  }
  auto clients = (*facts.cloudflare)->Connectors(w.tunnel_id);
  if (!clients) {
    return w.Add(
        Failed("tunnel_connectors", clients.error().text(), msg::kHintCheckTunnelInAccount), false);
  }
  const int active = cf::CountActiveConnections(*clients);
  if (active == 0) {
    return w.Add(
        Failed("tunnel_connectors", msg::kTunnelWithoutConnectors, msg::kHintStartConnector));
  }
  w.Add(Passed("tunnel_connectors", fmt::format(msg::kTunnelConnectionsActive, active)));
}

// ingress_rule, once the tunnel's rules are read: one sends the hostname to the service.
DiagnosisCheck RuleCheck(const Walk& w, const std::vector<cf::IngressRule>& ingress) {
  const cf::IngressRule* rule = nullptr;
  for (const auto& r : ingress) {
    if (EqualFold(r.hostname, w.host)) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr) {
    return Failed("ingress_rule", fmt::format(msg::kIngressRuleMissingHost, w.host),
                  w.RepairHint());
  }
  const std::string& service = w.mapping.service;
  if (rule->service != service) {
    return Failed("ingress_rule",
                  fmt::format(msg::kIngressRuleWrongService, w.host, rule->service, service),
                  kRepairHint);
  }
  return Passed("ingress_rule", fmt::format(msg::kIngressRuleOk, w.host, rule->service));
}

// ingress_rule: the tunnel's configuration routes the hostname.
void CheckIngress(Walk& w, const PathFacts& facts) {
  if (!w.cloud) return w.Add(Skipped("ingress_rule"));
  auto config = (*facts.cloudflare)->Ingress(w.tunnel_id);
  if (!config) {
    return w.Add(Failed("ingress_rule", config.error().text(), msg::kHintCheckNetworkAndToken));
  }
  w.Add(RuleCheck(w, config->config.ingress));
}

// local_service: something answers at the mapping's address.
DiagnosisCheck ServiceCheck(const std::string& service, const ServiceResult& result) {
  if (result.state == ServiceState::kUp) {
    return Passed("local_service",
                  fmt::format(msg::kLocalServiceReachable, service, result.detail));
  }
  if (result.state == ServiceState::kDown) {
    return Failed("local_service", fmt::format(msg::kLocalServiceSilent, service, result.detail),
                  msg::kHintStartLocalService);
  }
  return {"local_service", std::nullopt, result.detail, ""};
}

}  // namespace

std::vector<DiagnosisCheck> DiagnoseMapping(const PathFacts& facts, const ServiceProbe& probe) {
  const store::Mapping& m = facts.mapping;
  Walk w{m, ToLower(m.hostname), m.tunnel_id, true, {}};
  CheckZone(w, facts);
  CheckCNAME(w, facts);
  CheckConnectors(w, facts);
  CheckIngress(w, facts);
  // The local service never calls Cloudflare, so it is checked whatever Cloudflare said.
  w.Add(ServiceCheck(m.service, probe(m.service)));
  w.Add(m.enabled ? Passed("mapping_enabled", msg::kMappingEnabled)
                  : Failed("mapping_enabled", msg::kMappingDisabled, kEnableHint));
  return std::move(w.checks);
}

JsonObject ToJson(const std::vector<DiagnosisCheck>& checks) {
  JsonArray list;
  for (const auto& c : checks) {
    list.Add(JsonObject()
                 .Add("check", c.name)
                 .Add("detail", c.detail)
                 .Add("hint", c.hint)
                 .Add("ok", c.ok));
  }
  JsonObject out;
  out.Add("checks", std::move(list));
  return out;
}

}  // namespace qv::insight
