// Drift: the store against Cloudflare, one listing per tunnel and per zone, and the
// repairs that make Cloudflare match the store again.
#include "api/drift.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <set>

#include "api/names.h"
#include "api/server.h"
#include "core/text.h"

namespace qv::api {

namespace {

// The kinds IsDriftKind accepts. A new kind has to be added here too, or it will not be
// recognised.
constexpr std::string_view kKinds[] = {
    kIngressRuleMissing,     kIngressRuleExtra, kIngressServiceDiffers,
    kIngressCatchAllMissing, kCNAMEMissing,     kCNAMETargetDiffers,
    kCNAMEProxiedDiffers,    kCNAMEOrphan,      kCNAMEOfDisabledMapping};

// Built only from kind, scope and name, so the same difference gets the same id in a later report.
// repairDrift relies on this to find ids chosen from an earlier one.
std::string ItemID(std::string_view kind, std::string_view scope, std::string_view name) {
  return fmt::format("{}:{}:{}", kind, scope, name);
}

// The tunnel id a CNAME target names, "" when it is no tunnel target.
std::string TunnelOfTarget(std::string_view content) {
  const std::string lower = ToLower(TrimSpace(content));
  const std::string suffix = "." + std::string(cf::kTunnelCNAMESuffix);
  // The bare suffix without an id in front is no tunnel target either. "ABC" followed by the
  // suffix gives "abc", so results must be compared with lowercased ids.
  if (!lower.ends_with(suffix) || lower.size() == suffix.size()) return "";
  return lower.substr(0, lower.size() - suffix.size());
}

// The bound domain whose zone holds the mapping's CNAME: the recorded one, else the
// longest bound name the hostname belongs to.
const store::Domain* DomainOf(const store::Mapping& m, const std::vector<store::Domain>& domains) {
  // Domain id 0 means none was recorded. A recorded id that is no longer bound matches nothing
  // here and falls through to the search by name.
  for (const auto& d : domains) {
    if (m.domain_id != 0 && d.id == m.domain_id) return &d;
  }
  const store::Domain* best = nullptr;
  for (const auto& d : domains) {
    // With "example.com" and "dev.example.com" both bound, "a.dev.example.com" belongs to the
    // second. The result points into `domains`, and is null when no bound name fits, which leaves
    // the mapping out of every zone comparison.
    if (BelongsTo(ToLower(m.hostname), d.name) &&
        (best == nullptr || d.name.size() > best->name.size())) {
      best = &d;
    }
  }
  return best;
}

std::string TunnelLabel(const std::string& id, const std::vector<store::Tunnel>& tunnels) {
  for (const auto& t : tunnels) {
    if (t.id == id && !t.name.empty()) return fmt::format("隧道 {}", t.name);
  }
  return fmt::format("隧道 {}", id);
}

// Compares one tunnel's ingress list with the one the store would upload.
void CompareIngress(const std::string& tunnel_id, const std::vector<cf::IngressRule>& actual,
                    const std::vector<store::Mapping>& mappings, DriftReport& report) {
  // Keyed by lowercase hostname. try_emplace keeps the first rule of a repeated hostname, the one
  // that would match first. The pointers refer into `actual`; rules without a hostname are left to
  // the catch-all test at the end.
  std::map<std::string, const cf::IngressRule*> remote;
  for (const auto& rule : actual) {
    if (!rule.hostname.empty()) remote.try_emplace(ToLower(rule.hostname), &rule);
  }
  std::set<std::string> expected;
  for (const auto& m : mappings) {
    // A mapping without a tunnel is expected in each tunnel compared, so with two published
    // tunnels it can be reported missing twice, under two ids.
    if (!m.enabled || !(m.tunnel_id.empty() || m.tunnel_id == tunnel_id)) continue;
    const std::string host = ToLower(m.hostname);
    expected.insert(host);
    auto found = remote.find(host);
    if (found == remote.end()) {
      report.items.push_back(
          {ItemID(kIngressRuleMissing, tunnel_id, host), std::string(kIngressRuleMissing),
           fmt::format("入口规则缺少 {} → {}", host, m.service), host, tunnel_id, "", "", m.id});
    } else if (found->second->service != m.service || !found->second->path.empty()) {
      // A rule restricted to a path is reported as well, even when its service is right, because a
      // mapping stands for the whole hostname.
      report.items.push_back(
          {ItemID(kIngressServiceDiffers, tunnel_id, host), std::string(kIngressServiceDiffers),
           fmt::format("{} 在云端转发到 {}，面板中为 {}", host, found->second->service, m.service),
           host, tunnel_id, "", "", m.id});
    }
  }
  // Disabled mappings were never added to `expected`, so a rule left behind by one is reported
  // here as extra. Mapping id 0 marks an item with no mapping attached.
  for (const auto& [host, rule] : remote) {
    if (expected.contains(host)) continue;
    report.items.push_back(
        {ItemID(kIngressRuleExtra, tunnel_id, host), std::string(kIngressRuleExtra),
         fmt::format("云端多出入口规则 {} → {}", host, rule->service), host, tunnel_id, "", "", 0});
  }
  // Only the last rule counts, and it must have neither hostname nor path. The empty test comes
  // first because back() on an empty list is undefined.
  const bool catch_all = !actual.empty() && actual.back().hostname.empty() &&
                         actual.back().path.empty() &&
                         actual.back().service == cf::kCatchAllService;
  if (!catch_all) {
    report.items.push_back(
        {ItemID(kIngressCatchAllMissing, tunnel_id, ""), std::string(kIngressCatchAllMissing),
         "入口规则末尾缺少兜底规则 (http_status:404)", "", tunnel_id, "", "", 0});
  }
}

// Holds references only, so it must not outlive the call it is built for. `domain` has to be an
// element of `domains` itself, not a copy, because CompareZone compares addresses.
struct ZoneScope {
  const store::Domain& domain;
  const std::vector<store::Mapping>& mappings;
  const std::vector<store::Domain>& domains;
  const std::set<std::string>& our_tunnels;
  const std::string& default_tunnel;
};

// Compares one zone's CNAME records with the mappings it holds.
void CompareZone(const ZoneScope& z, const std::vector<cf::DNSRecord>& records,
                 DriftReport& report) {
  std::map<std::string, const cf::DNSRecord*> cnames;
  for (const auto& r : records) {
    if (EqualFold(r.type, "CNAME")) cnames.try_emplace(ToLower(r.name), &r);
  }
  std::set<std::string> mapped;
  const std::string& zone = z.domain.zone_id;
  for (const auto& m : z.mappings) {
    const std::string host = ToLower(m.hostname);
    // Recorded before the zone and enabled tests, so that a hostname with any mapping, even a
    // disabled one, is not called an orphan in the second pass.
    mapped.insert(host);
    // Leaves each mapping to the one zone DomainOf picks; otherwise "a.dev.example.com" would also
    // be missed in the zone of "example.com".
    if (DomainOf(m, z.domains) != &z.domain) continue;
    auto found = cnames.find(host);
    const cf::DNSRecord* rec = found == cnames.end() ? nullptr : found->second;
    const std::string target_tunnel = rec ? TunnelOfTarget(rec->content) : "";
    // Both the set and the target hold lowercase ids. A record that points outside the panel's
    // tunnels is not ours, and for a disabled mapping it is left alone.
    const bool ours = z.our_tunnels.contains(target_tunnel);
    if (!m.enabled) {
      if (rec && ours) {
        report.items.push_back(
            {ItemID(kCNAMEOfDisabledMapping, zone, host), std::string(kCNAMEOfDisabledMapping),
             fmt::format("已停用的映射 {} 仍有 CNAME 记录 → {}", host, rec->content), host,
             target_tunnel, zone, rec->id, m.id});
      }
      continue;
    }
    // The tunnel a repair would point the record to. It is empty when neither the mapping nor the
    // settings name one, and repairDNSDrift then refuses.
    const std::string tunnel = m.tunnel_id.empty() ? z.default_tunnel : m.tunnel_id;
    if (rec == nullptr) {
      report.items.push_back({ItemID(kCNAMEMissing, zone, host), std::string(kCNAMEMissing),
                              fmt::format("{} 缺少指向隧道的 CNAME 记录", host), host, tunnel, zone,
                              "", m.id});
      continue;
    }
    // A mapping stored without a tunnel is served by every tunnel of the panel.
    const bool right_target = m.tunnel_id.empty() ? ours : target_tunnel == ToLower(m.tunnel_id);
    if (!right_target) {
      report.items.push_back({ItemID(kCNAMETargetDiffers, zone, host),
                              std::string(kCNAMETargetDiffers),
                              fmt::format("{} 的 CNAME 指向 {}，应指向 {}", host, rec->content,
                                          cf::TunnelCNAMETarget(tunnel)),
                              host, tunnel, zone, rec->id, m.id});
    } else if (rec->proxied != m.proxied) {
      // Reported only when the target is right. Repairing a wrong target also writes the proxied
      // flag, so one item for the mapping is enough.
      report.items.push_back(
          {ItemID(kCNAMEProxiedDiffers, zone, host), std::string(kCNAMEProxiedDiffers),
           fmt::format("{} 的 CNAME 在云端{}代理，面板中为{}代理", host,
                       rec->proxied ? "已开启" : "未开启", m.proxied ? "开启" : "关闭"),
           host, tunnel, zone, rec->id, m.id});
    }
  }
  // Second pass: CNAMEs that lead to one of the panel's tunnels without any mapping for their
  // name. Their id is built from the record id instead of the hostname.
  for (const auto& r : records) {
    const std::string host = ToLower(r.name);
    const std::string target_tunnel = TunnelOfTarget(r.content);
    if (!EqualFold(r.type, "CNAME") || mapped.contains(host)) continue;
    if (!z.our_tunnels.contains(target_tunnel)) continue;
    report.items.push_back({ItemID(kCNAMEOrphan, zone, r.id), std::string(kCNAMEOrphan),
                            fmt::format("{} 的 CNAME 指向本面板的隧道，但没有对应的映射", host),
                            host, target_tunnel, zone, r.id, 0});
  }
}

// Writes the mapping back with its changed record id.
Status StoreRecordID(store::Store& st, const store::Mapping& m) {
  auto written = st.UpsertMapping(m);
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

bool IsDriftKind(std::string_view kind) {
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

// repairDrift uses this prefix to choose between uploading a tunnel's rules and changing a DNS
// record, so a new kind's spelling decides how it is repaired.
bool IsIngressKind(std::string_view kind) { return kind.starts_with("ingress_"); }

// Zone, record and mapping ids are left out of the answer. A repair gets them from a fresh report
// by looking up the item's id.
OrderedJson ToJson(const DriftReport& report) {
  OrderedJson items = OrderedJson::array();
  for (const auto& i : report.items) {
    items.push_back({{"id", i.id},
                     {"kind", i.kind},
                     {"description", i.description},
                     {"hostname", i.hostname},
                     {"tunnel_id", i.tunnel_id}});
  }
  OrderedJson unchecked = OrderedJson::array();
  for (const auto& u : report.unchecked)
    unchecked.push_back({{"part", u.part}, {"error", u.error}});
  return {{"items", std::move(items)}, {"unchecked", std::move(unchecked)}};
}

OrderedJson ToJson(const DriftRepairOutcome& outcome) {
  OrderedJson failed = OrderedJson::array();
  for (const auto& [id, error] : outcome.failed) failed.push_back({{"id", id}, {"error", error}});
  return {{"repaired", outcome.repaired}, {"failed", std::move(failed)}};
}

// Changes nothing. Whatever can't be read goes into `unchecked` rather than failing the report, so
// an empty `items` means agreement only if `unchecked` is empty too.
DriftReport Server::findDrift() {
  DriftReport report;
  auto client = cfClient();
  if (!client) {
    report.unchecked.push_back({"Cloudflare", client.error().text()});
    return report;
  }
  auto mappings = store_.ListMappings();
  auto domains = store_.ListDomains();
  auto tunnels = store_.ListTunnels();
  auto settings = store_.GetSettings();
  if (!mappings || !domains || !tunnels || !settings) {
    const Error& e = !mappings  ? mappings.error()
                     : !domains ? domains.error()
                     : !tunnels ? tunnels.error()
                                : settings.error();
    report.unchecked.push_back({"面板数据", e.text()});
    return report;
  }
  const std::string default_tunnel = settings->default_tunnel_id;
  // Tunnels the panel publishes to: those of the mappings, and the default one.
  std::set<std::string> published;
  // Ids are kept as stored for the API calls below, while `ours` holds them in lowercase for
  // comparison with CNAME targets.
  if (!default_tunnel.empty()) published.insert(default_tunnel);
  for (const auto& m : *mappings) {
    if (!m.tunnel_id.empty()) published.insert(m.tunnel_id);
  }
  std::set<std::string> ours;
  for (const auto& id : published) ours.insert(ToLower(id));
  // Known tunnels that no mapping uses still count as the panel's own, so records pointing to them
  // can be recognised, though their ingress rules are not compared.
  for (const auto& t : *tunnels) ours.insert(ToLower(t.id));

  for (const auto& tunnel_id : published) {
    auto config = client->GetTunnelConfig(tunnel_id);
    if (!config) {
      report.unchecked.push_back(
          {TunnelLabel(tunnel_id, *tunnels) + " 的入口规则", config.error().text()});
      // One unreadable tunnel doesn't stop the rest; its part is listed as unchecked.
      continue;
    }
    CompareIngress(tunnel_id, config->config.ingress, *mappings, report);
  }
  for (const auto& domain : *domains) {
    if (domain.zone_id.empty()) continue;
    auto records = client->ListDNS(domain.zone_id);
    if (!records) {
      report.unchecked.push_back(
          {fmt::format("域名 {} 的 DNS 记录", domain.name), records.error().text()});
      continue;
    }
    // `domain` is a reference into *domains, as the address comparison in CompareZone requires.
    // Iterating by value would make every mapping look foreign to its zone.
    CompareZone({domain, *mappings, *domains, ours, default_tunnel}, *records, report);
  }
  return report;
}

// Repairs the selected differences and reports each one as repaired or failed. One failure doesn't
// stop the others.
DriftRepairOutcome Server::repairDrift(const DriftSelection& selection) {
  // Held from the fresh report to the last write, so two repairs can't act on the same differences
  // at once.
  std::lock_guard lock(repair_mu_);
  DriftRepairOutcome outcome;
  // Taken anew so that the record and tunnel ids are current. `chosen` points into its items, so
  // the report must stay alive and unchanged until the end.
  const DriftReport report = findDrift();
  std::vector<const DriftItem*> chosen;
  for (const auto& item : report.items) {
    // Orphans are excluded from selection by kind, since repairing one deletes a record for which
    // the panel has no mapping. They must be named by id.
    const bool by_kind = item.kind != kCNAMEOrphan &&
                         std::ranges::find(selection.kinds, item.kind) != selection.kinds.end();
    const bool by_id = std::ranges::find(selection.ids, item.id) != selection.ids.end();
    if (by_kind || by_id) chosen.push_back(&item);
  }
  for (const auto& id : selection.ids) {
    const bool present =
        std::ranges::any_of(report.items, [&](const auto& i) { return i.id == id; });
    // An id also disappears when its tunnel or zone couldn't be read this time, hence the message
    // that covers both cases.
    if (!present) outcome.failed.emplace_back(id, "该差异已不存在或无法检查，请重新检查");
  }
  if (chosen.empty()) return outcome;
  auto client = cfClient();
  if (!client) {
    for (const auto* item : chosen) outcome.failed.emplace_back(item->id, client.error().text());
    return outcome;
  }
  auto record = [&](const DriftItem& item, const Status& done) {
    if (done) {
      outcome.repaired.push_back(item.id);
    } else {
      outcome.failed.emplace_back(item.id, done.error().text());
    }
  };
  // One upload per tunnel repairs every ingress difference of that tunnel.
  std::map<std::string, Status> uploads;
  for (const auto* item : chosen) {
    if (!IsIngressKind(item->kind)) continue;
    // A new entry starts as success and is overwritten only if the upload fails. Three differences
    // on one tunnel cause a single upload, whose result is then recorded three times.
    auto [it, fresh] = uploads.try_emplace(item->tunnel_id);
    if (fresh) {
      auto synced = syncTunnelIngress(*client, item->tunnel_id);
      if (!synced) it->second = Fail(Error::Wrap("同步隧道配置失败", synced.error()));
    }
    record(*item, it->second);
  }
  // DNS items follow the uploads and are attempted whatever became of those.
  for (const auto* item : chosen) {
    if (IsIngressKind(item->kind)) continue;
    record(*item, repairDNSDrift(*client, *item));
  }
  return outcome;
}

// Deletes the record of an orphan or disabled mapping; for the other DNS kinds it writes the
// record and brings the mapping's remembered record id up to date.
Status Server::repairDNSDrift(cf::Client& client, const DriftItem& item) {
  if (item.kind == kCNAMEOrphan || item.kind == kCNAMEOfDisabledMapping) {
    if (auto deleted = client.DeleteDNS(item.zone_id, item.record_id); !deleted) {
      return Fail(Error::Wrap("删除 DNS 记录失败", deleted.error()));
    }
    // Orphans have no mapping to update, so deleting the record completes the repair.
    if (item.mapping_id == 0) return {};
    // The disabled mapping no longer has a record to remember.
    auto m = store_.GetMapping(item.mapping_id);
    // If the mapping is gone or remembers a different record, there is nothing to clear, and the
    // deletion still counts as success.
    if (!m || m->dns_record_id != item.record_id) return {};
    m->dns_record_id.clear();
    return StoreRecordID(store_, *m);
  }
  if (item.tunnel_id.empty()) return Fail("没有可指向的隧道，请先发布一个映射");
  // Hostname and proxied flag come from the mapping as it is now, not from the report; only zone
  // and tunnel are taken from the item.
  auto m = store_.GetMapping(item.mapping_id);
  if (!m) return std::unexpected(m.error());
  auto written = client.UpsertTunnelHostname(item.zone_id, m->hostname, item.tunnel_id, m->proxied);
  if (!written) return Fail(Error::Wrap("写入 DNS 失败", written.error()));
  // The record was updated in place and kept its id, so the store needs no write.
  if (m->dns_record_id == written->id) return {};
  m->dns_record_id = written->id;
  return StoreRecordID(store_, *m);
}

}  // namespace qv::api
