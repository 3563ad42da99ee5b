// Drift: the store against Cloudflare, one comparison per tunnel and per zone.
#include "insight/drift.h"

#include <fmt/core.h>

#include <algorithm>
#include <iterator>
#include <optional>

#include "cf/client.h"
#include "core/messages.h"
#include "core/text.h"
#include "publish/hostnames.h"

namespace qv::insight {

namespace {

// Compares the store's mappings and logins with the answers Cloudflare gave, and plans which
// differences a repair takes up. CompareWithCloudflare walks tunnels, then zones, then logins, and
// appends to one DriftReport; an answer that is an error becomes an unchecked entry instead of
// items. PlanRepair then matches a selection against such a report by item kind or id, so ids have
// to come out the same from one comparison to the next. CheckSelection refuses bad kinds
// beforehand by looking them up in this table, so a new kind has to be added here to be accepted.
// Nothing here makes a network call or keeps state between calls.
constexpr std::string_view kKinds[] = {
    kIngressRuleMissing,     kIngressRuleExtra, kIngressServiceDiffers,
    kIngressCatchAllMissing, kCNAMEMissing,     kCNAMETargetDiffers,
    kCNAMEProxiedDiffers,    kCNAMEOrphan,      kCNAMEOfDisabledMapping,
    kMappingDomainUnbound,   kAccessAppMissing, kAccessAppDiffers,
    kAccessPolicyDiffers};

// Built only from values that survive a new comparison, never from a position in the report. For
// example, kind cname_missing in zone z1 for app.example.com gives
// "cname_missing:z1:app.example.com".
std::string ItemID(std::string_view kind, std::string_view scope, std::string_view name) {
  return fmt::format("{}:{}:{}", kind, scope, name);
}

// The tunnel id a CNAME target names, "" when it is no tunnel target.
std::string TunnelOfTarget(std::string_view content) {
  // Lowercased because DNS names ignore case; callers compare the result with lowercased tunnel
  // ids. A target "ABC" followed by a dot and the suffix gives "abc".
  const std::string lower = ToLower(TrimSpace(content));
  const std::string suffix = "." + std::string(cf::kTunnelCNAMESuffix);
  if (!lower.ends_with(suffix) || lower.size() == suffix.size()) return "";
  return lower.substr(0, lower.size() - suffix.size());
}

// Falls back to the id when the tunnel is not in the store or has no name, so the label is never
// blank for a known id.
std::string TunnelLabel(const std::string& id, const std::vector<store::Tunnel>& tunnels) {
  for (const auto& t : tunnels) {
    if (t.id == id && !t.name.empty()) return fmt::format(msg::kDriftTunnelLabel, t.name);
  }
  return fmt::format(msg::kDriftTunnelLabel, id);
}

// Tunnels whose CNAME targets are the panel's own: those it publishes to and those it knows.
std::set<std::string> OurTunnels(const DriftStoreView& store) {
  // Includes tunnels no mapping uses, so a leftover record that points at one of them still counts
  // as the panel's.
  std::set<std::string> ours;
  for (const auto& id : PublishedTunnels(store)) ours.insert(ToLower(id));
  for (const auto& t : store.tunnels) ours.insert(ToLower(t.id));
  return ours;
}

// Compares one tunnel's ingress list with the one the store would upload.
void CompareIngress(const std::string& tunnel_id, const std::vector<cf::IngressRule>& actual,
                    const std::vector<store::Mapping>& mappings, DriftReport& report) {
  // Points into `actual`, which outlives the map. try_emplace keeps the first rule of a hostname,
  // the one a connector reaches first, since it matches rules from the top.
  std::map<std::string, const cf::IngressRule*> remote;
  for (const auto& rule : actual) {
    if (!rule.hostname.empty()) remote.try_emplace(ToLower(rule.hostname), &rule);
  }
  std::set<std::string> expected;
  for (const auto& m : mappings) {
    // A mapping without a tunnel is expected on every tunnel compared: with t1 and t2 published,
    // it needs a rule on both. A disabled mapping never enters `expected`, so a rule left behind
    // for it is reported as extra below.
    if (!m.enabled || !(m.tunnel_id.empty() || m.tunnel_id == tunnel_id)) continue;
    const std::string host = ToLower(m.hostname);
    expected.insert(host);
    auto found = remote.find(host);
    if (found == remote.end()) {
      // Both the missing and the differing item carry the mapping id, so a repair can find the
      // mapping again; the extra and catch-all items carry 0.
      report.items.push_back(
          {ItemID(kIngressRuleMissing, tunnel_id, host), std::string(kIngressRuleMissing),
           fmt::format(msg::kDriftIngressMissing, host, m.service), host, tunnel_id, "", "", m.id});
    } else if (found->second->service != m.service || !found->second->path.empty()) {
      // A rule with a path differs even when its service is right, because it serves only part of
      // the hostname.
      report.items.push_back(
          {ItemID(kIngressServiceDiffers, tunnel_id, host), std::string(kIngressServiceDiffers),
           fmt::format(msg::kDriftIngressMismatch, host, found->second->service, m.service), host,
           tunnel_id, "", "", m.id});
    }
  }
  // Runs after `expected` is complete; merged into the loop above, it would report hosts of
  // mappings not yet seen. The map's order lists extra rules by hostname.
  for (const auto& [host, rule] : remote) {
    if (expected.contains(host)) continue;
    report.items.push_back(
        {ItemID(kIngressRuleExtra, tunnel_id, host), std::string(kIngressRuleExtra),
         fmt::format(msg::kDriftIngressExtra, host, rule->service), host, tunnel_id, "", "", 0});
  }
  // Only the last rule can be the catch-all, and it must match everything: no hostname, no path.
  // The empty() test comes first because back() on an empty list is undefined; an empty list
  // therefore counts as missing its catch-all.
  const bool catch_all = !actual.empty() && actual.back().hostname.empty() &&
                         actual.back().path.empty() &&
                         actual.back().service == cf::kCatchAllService;
  if (!catch_all) {
    report.items.push_back({ItemID(kIngressCatchAllMissing, tunnel_id, ""),
                            std::string(kIngressCatchAllMissing), msg::kDriftCatchAllMissing, "",
                            tunnel_id, "", "", 0});
  }
}

// Holds references only, so it must not outlive the call it is built for. `domain` has to be the
// element inside store.domains, not a copy, because CompareZone compares its address.
struct ZoneScope {
  const store::Domain& domain;
  const DriftStoreView& store;
  const std::set<std::string>& our_tunnels;
};

// The difference of an enabled mapping's CNAME record `rec` (null when missing), if any.
std::optional<DriftItem> CompareRecord(const ZoneScope& z, const store::Mapping& m,
                                       const cf::DNSRecord* rec) {
  const std::string& zone = z.domain.zone_id;
  const std::string host = ToLower(m.hostname);
  // The tunnel shown to the operator and named as the wanted target. For a mapping without its own
  // it is the default one, although a record at another of the panel's tunnels is accepted below.
  const std::string tunnel = m.tunnel_id.empty() ? z.store.default_tunnel_id : m.tunnel_id;
  // The checks run from worst to mildest and the first that applies is returned, so a mapping
  // gives at most one record item. A wrong target hides a wrong proxy switch until the target has
  // been put right.
  if (rec == nullptr) {
    return DriftItem{ItemID(kCNAMEMissing, zone, host),
                     std::string(kCNAMEMissing),
                     fmt::format(msg::kDriftCnameMissing, host),
                     host,
                     tunnel,
                     zone,
                     "",
                     m.id};
  }
  const std::string target_tunnel = TunnelOfTarget(rec->content);
  // A mapping stored without a tunnel is served by every tunnel of the panel.
  const bool right_target = m.tunnel_id.empty() ? z.our_tunnels.contains(target_tunnel)
                                                : target_tunnel == ToLower(m.tunnel_id);
  if (!right_target) {
    return DriftItem{
        ItemID(kCNAMETargetDiffers, zone, host),
        std::string(kCNAMETargetDiffers),
        fmt::format(msg::kDriftCnameMismatch, host, rec->content, cf::TunnelCNAMETarget(tunnel)),
        host,
        tunnel,
        zone,
        rec->id,
        m.id};
  }
  if (rec->proxied != m.proxied) {
    return DriftItem{ItemID(kCNAMEProxiedDiffers, zone, host),
                     std::string(kCNAMEProxiedDiffers),
                     fmt::format(msg::kDriftProxyMismatch, host,
                                 rec->proxied ? msg::kDriftProxyCloudOn : msg::kDriftProxyCloudOff,
                                 m.proxied ? msg::kDriftProxyPanelOn : msg::kDriftProxyPanelOff),
                     host,
                     tunnel,
                     zone,
                     rec->id,
                     m.id};
  }
  return std::nullopt;
}

// The difference of a disabled mapping's record `rec` (null when missing), if any: a record
// still pointing at one of the panel's tunnels.
std::optional<DriftItem> CompareDisabledRecord(const ZoneScope& z, const store::Mapping& m,
                                               const cf::DNSRecord* rec) {
  // For a disabled mapping a missing record is the wanted state, the reverse of CompareRecord.
  if (rec == nullptr) return std::nullopt;
  const std::string target_tunnel = TunnelOfTarget(rec->content);
  // This kind is repaired by deleting the record, so a record that points anywhere else is left
  // out of the report.
  if (!z.our_tunnels.contains(target_tunnel)) return std::nullopt;
  const std::string& zone = z.domain.zone_id;
  const std::string host = ToLower(m.hostname);
  return DriftItem{ItemID(kCNAMEOfDisabledMapping, zone, host),
                   std::string(kCNAMEOfDisabledMapping),
                   fmt::format(msg::kDriftDisabledMappingCname, host, rec->content),
                   host,
                   target_tunnel,
                   zone,
                   rec->id,
                   m.id};
}

// Records pointing at the panel's tunnels with no mapping of their name.
void FindOrphans(const ZoneScope& z, const std::vector<cf::DNSRecord>& records,
                 const std::set<std::string>& mapped, DriftReport& report) {
  const std::string& zone = z.domain.zone_id;
  for (const auto& r : records) {
    const std::string host = ToLower(r.name);
    const std::string target_tunnel = TunnelOfTarget(r.content);
    // Other record types are passed over, as is a name that belongs to a mapping, even a disabled
    // one; CompareDisabledRecord deals with that.
    if (!EqualFold(r.type, "CNAME") || mapped.contains(host)) continue;
    if (!z.our_tunnels.contains(target_tunnel)) continue;
    // The id ends in the record id rather than the hostname, so choosing it names exactly one
    // record to delete.
    report.items.push_back({ItemID(kCNAMEOrphan, zone, r.id), std::string(kCNAMEOrphan),
                            fmt::format(msg::kDriftCnameOrphan, host), host, target_tunnel, zone,
                            r.id, 0});
  }
}

// Compares one zone's CNAME records with the mappings it holds.
void CompareZone(const ZoneScope& z, const std::vector<cf::DNSRecord>& records,
                 DriftReport& report) {
  // Holds CNAME records only: a hostname with just an A record is reported as a missing CNAME. The
  // pointers lead into `records`, which must stay unchanged while they are used.
  std::map<std::string, const cf::DNSRecord*> cnames;
  for (const auto& r : records) {
    if (EqualFold(r.type, "CNAME")) cnames.try_emplace(ToLower(r.name), &r);
  }
  // Every mapping's name, whatever its zone: a record of it is never an orphan.
  std::set<std::string> mapped;
  for (const auto& m : z.store.mappings) {
    const std::string host = ToLower(m.hostname);
    // Has to come before the zone test below; after it, names of mappings in other zones would be
    // absent and their records here could be taken for orphans.
    mapped.insert(host);
    // Compares addresses, not names. A mapping of an unbound domain gives null, matches no zone
    // and is left to UnboundMappings.
    if (publish::DomainOfMapping(m, z.store.domains) != &z.domain) continue;
    auto found = cnames.find(host);
    const cf::DNSRecord* rec = found == cnames.end() ? nullptr : found->second;
    auto item = m.enabled ? CompareRecord(z, m, rec) : CompareDisabledRecord(z, m, rec);
    if (item) report.items.push_back(std::move(*item));
  }
  // Comes last because it needs the names of all mappings, not just those handled so far.
  FindOrphans(z, records, mapped, report);
}

// Whether the application covers exactly `host`, names exactly `policy_id` and lets in
// the one-time PIN only (a single identity provider).
bool AppMatches(const cf::AccessApp& app, const std::string& host, const std::string& policy_id) {
  // `host` must already be lowercase, since only the application's side is folded here. The size
  // test also guards the front() call that follows.
  if (ToLower(app.domain) != host || app.destinations.size() != 1) return false;
  const auto& d = app.destinations.front();
  if (d.type != "public" || ToLower(d.uri) != host) return false;
  if (app.policies.size() != 1 || app.policies.front().id != policy_id) return false;
  return app.allowed_idps.size() == 1;
}

// Takes the list by value, so the stored list is sorted as a copy and keeps its order.
std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::ranges::sort(list);
  return list;
}

// Whether the policy allows exactly the stored people, no one on other terms.
bool PolicyMatches(const cf::AccessPolicy& policy, const store::Protection& p) {
  // An exclude or require rule could shut out people the store lets in, so a policy with either no
  // longer matches.
  if (policy.decision != "allow" || !policy.exclude.empty() || !policy.require.empty()) {
    return false;
  }
  if (policy.session_duration != p.session_duration) return false;
  std::vector<std::string> emails, domains;
  for (const auto& rule : policy.include) {
    if (rule.type == "email") {
      emails.push_back(ToLower(rule.value));
    } else if (rule.type == "email_domain") {
      domains.push_back(ToLower(rule.value));
    } else {
      return false;  // "everyone" or any other rule lets in more than the panel said
    }
  }
  return Sorted(emails) == Sorted(p.emails) && Sorted(domains) == Sorted(p.domains);
}

// `text` reaches fmt as a parameter, which needs fmt::runtime; its placeholders are then checked
// only when it runs, and it may use no argument but the hostname. Scope "access" takes the place
// of a tunnel or zone id.
DriftItem AccessItem(std::string_view kind, std::string_view text, const store::Mapping& m) {
  const std::string host = ToLower(m.hostname);
  return {ItemID(kind, "access", host),
          std::string(kind),
          fmt::format(fmt::runtime(text), host),
          host,
          "",
          "",
          "",
          m.id};
}

// Compares each protected mapping's application and policy with what the panel made.
void CompareAccess(const DriftStoreView& store, const DriftCloudView& cloud,
                   DriftReport& report) {
  // Without protections, or with either answer unset, the logins are skipped silently, with no
  // unchecked entry.
  if (store.protections == nullptr || store.protections->empty() || !cloud.access_apps ||
      !cloud.access_policies) {
    return;
  }
  const auto& apps = *cloud.access_apps;
  const auto& policies = *cloud.access_policies;
  // Both lists are needed, so one failure leaves all logins unchecked under a single entry. If
  // both failed, the applications' error is the one shown.
  if (!apps || !policies) {
    report.unchecked.push_back(
        {msg::kDriftSourceAccess, (!apps ? apps.error() : policies.error()).text()});
    return;
  }
  for (const auto& p : *store.protections) {
    auto m = std::ranges::find(store.mappings, p.mapping_id, &store::Mapping::id);
    // A protection whose mapping is not in the store has no hostname to compare, so it is skipped.
    if (m == store.mappings.end()) continue;
    const std::string host = ToLower(m->hostname);
    auto app = std::ranges::find(*apps, p.app_id, &cf::AccessApp::id);
    if (app == apps->end()) {
      report.items.push_back(AccessItem(kAccessAppMissing, msg::kDriftAccessAppMissing, *m));
    } else if (!AppMatches(*app, host, p.policy_id)) {
      report.items.push_back(AccessItem(kAccessAppDiffers, msg::kDriftAccessAppDiffers, *m));
    }
    // Looked up whatever the application's state, so one protection can give two items, one for
    // the application and one for the policy.
    auto policy = std::ranges::find(*policies, p.policy_id, &cf::AccessPolicy::id);
    if (policy == policies->end() || !PolicyMatches(*policy, p)) {
      report.items.push_back(
          AccessItem(kAccessPolicyDiffers, msg::kDriftAccessPolicyDiffers, *m));
    }
  }
}

}  // namespace

// Goes by the prefix alone and would accept an unknown name too; IsDriftKind is the test for
// validity. A new login kind must keep the prefix to be recognised.
bool IsAccessKind(std::string_view kind) { return kind.starts_with("access_"); }

bool IsDriftKind(std::string_view kind) {
  return std::ranges::find(kKinds, kind) != std::end(kKinds);
}

bool IsIngressKind(std::string_view kind) { return kind.starts_with("ingress_"); }

// Items of both kinds are built from a record that was found, so they carry its record_id.
bool RemovesRecord(std::string_view kind) {
  return kind == kCNAMEOrphan || kind == kCNAMEOfDisabledMapping;
}

// Disabled mappings count too, so a tunnel whose mappings are all switched off is still compared
// and its leftover rules show up. The set is sorted by id, so the default tunnel is not
// necessarily first.
std::set<std::string> PublishedTunnels(const DriftStoreView& store) {
  std::set<std::string> published;
  if (!store.default_tunnel_id.empty()) published.insert(store.default_tunnel_id);
  for (const auto& m : store.mappings) {
    if (!m.tunnel_id.empty()) published.insert(m.tunnel_id);
  }
  return published;
}

DriftReport CompareWithCloudflare(const DriftStoreView& store, const DriftCloudView& cloud) {
  DriftReport report;
  for (const auto& tunnel_id : PublishedTunnels(store)) {
    auto answer = cloud.ingress.find(tunnel_id);
    // No entry means the tunnel was not asked about and it is skipped without a trace; an entry
    // holding an error is listed as unchecked.
    if (answer == cloud.ingress.end()) continue;
    if (!answer->second) {
      report.unchecked.push_back(
          {fmt::format(msg::kDriftSourceIngress, TunnelLabel(tunnel_id, store.tunnels)),
           answer->second.error().text()});
      continue;
    }
    CompareIngress(tunnel_id, *answer->second, store.mappings, report);
  }
  // Built once and shared by all zones, since a record in any zone may point at any of the panel's
  // tunnels.
  const std::set<std::string> ours = OurTunnels(store);
  for (const auto& domain : store.domains) {
    // A domain without a zone id is treated like one without an answer, so no lookup is made with
    // an empty key.
    auto answer = domain.zone_id.empty() ? cloud.dns.end() : cloud.dns.find(domain.zone_id);
    if (answer == cloud.dns.end()) continue;
    if (!answer->second) {
      report.unchecked.push_back(
          {fmt::format(msg::kDriftSourceDns, domain.name), answer->second.error().text()});
      continue;
    }
    CompareZone({domain, store, ours}, *answer->second, report);
  }
  CompareAccess(store, cloud, report);
  // Needs no answer from Cloudflare, so these items appear even when every read failed.
  std::ranges::move(UnboundMappings(store), std::back_inserter(report.items));
  return report;
}

std::vector<DriftItem> UnboundMappings(const DriftStoreView& store) {
  std::vector<DriftItem> items;
  for (const auto& m : store.mappings) {
    if (publish::DomainOfMapping(m, store.domains) != nullptr) continue;
    const std::string host = ToLower(m.hostname);
    // With no zone to serve as scope, the mapping's own id takes its place, which keeps ids apart
    // even if two mappings share a hostname.
    items.push_back({ItemID(kMappingDomainUnbound, std::to_string(m.id), host),
                     std::string(kMappingDomainUnbound),
                     fmt::format(msg::kDriftMappingDomainUnbound, host),
                     host,
                     m.tunnel_id.empty() ? store.default_tunnel_id : m.tunnel_id,
                     "",
                     "",
                     m.id});
  }
  return items;
}

Status CheckSelection(const DriftSelection& selection) {
  // Ids are not checked here, since only a fresh report can tell whether they still exist;
  // PlanRepair fails those that do not.
  if (selection.kinds.empty() && selection.ids.empty()) return Fail(msg::kDriftNothingChosen);
  for (const auto& kind : selection.kinds) {
    if (!IsDriftKind(kind)) return Fail(fmt::format(msg::kDriftUnknownKind, kind));
    // Deleting a record that no mapping explains is a decision per record.
    if (kind == kCNAMEOrphan) return Fail(msg::kDriftOrphanOneByOne);
  }
  return {};
}

DriftRepairPlan PlanRepair(const DriftReport& report, const DriftSelection& selection) {
  DriftRepairPlan plan;
  for (const auto& item : report.items) {
    // Repeats the orphan exception of CheckSelection, so a kind alone never leads to such a record
    // being deleted, even if that check was not run. An unbound mapping matched by kind is passed
    // over without a failure.
    const bool by_kind = item.kind != kCNAMEOrphan && item.kind != kMappingDomainUnbound &&
                         std::ranges::find(selection.kinds, item.kind) != selection.kinds.end();
    const bool by_id = std::ranges::find(selection.ids, item.id) != selection.ids.end();
    if (by_id && item.kind == kMappingDomainUnbound) {
      plan.outcome.failed.emplace_back(item.id, msg::kDriftMappingDomainUnboundRepair);
    } else if (by_kind || by_id) {
      // An item chosen by both kind and id is added once, because the loop runs over the report
      // and not over the selection.
      plan.chosen.push_back(item);
    }
  }
  // Catches ids whose difference went away between listing and repair. With ids A and B chosen and
  // only A in the report, A is planned and B is failed as gone.
  for (const auto& id : selection.ids) {
    const bool present =
        std::ranges::any_of(report.items, [&](const auto& i) { return i.id == id; });
    if (!present) plan.outcome.failed.emplace_back(id, msg::kDriftGone);
  }
  return plan;
}

JsonObject ToJson(const DriftReport& report) {
  JsonArray items;
  for (const auto& i : report.items) {
    // The zone, record and mapping ids stay out of the answer. A repair gets them from a fresh
    // report, so a client only has to send back `id` or `kind`.
    items.Add(JsonObject()
                  .Add("description", i.description)
                  .Add("hostname", i.hostname)
                  .Add("id", i.id)
                  .Add("kind", i.kind)
                  .Add("tunnel_id", i.tunnel_id));
  }
  JsonArray unchecked;
  for (const auto& u : report.unchecked) {
    unchecked.Add(JsonObject().Add("error", u.error).Add("part", u.part));
  }
  JsonObject out;
  out.Add("items", std::move(items)).Add("unchecked", std::move(unchecked));
  return out;
}

JsonObject ToJson(const DriftRepairOutcome& outcome) {
  JsonArray failed;
  // Holds the failures PlanRepair recorded in the plan's outcome as well as any added to it
  // afterwards.
  for (const auto& [id, error] : outcome.failed) {
    failed.Add(JsonObject().Add("error", error).Add("id", id));
  }
  JsonObject out;
  out.Add("failed", std::move(failed)).Add("repaired", outcome.repaired);
  return out;
}

}  // namespace qv::insight
