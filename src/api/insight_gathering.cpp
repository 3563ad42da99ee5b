/*
 * Gathers what the store and Cloudflare hold, hands it to the insight functions that compare and
 * diagnose, and carries out the repairs they choose. FindDrift turns read failures into unchecked
 * entries instead of failing. RepairDrift runs FindDrift again under a lock, plans from the fresh
 * report and works through ingress, access and DNS items in that order. Diagnose gives one
 * mapping's diagnosis, reading Cloudflare through ClientPathReader.
 */
#include "api/insight_gathering.h"

#include <map>

#include "core/messages.h"
#include "core/text.h"
#include "insight/diagnosis.h"
#include "insight/drift.h"
#include "insight/health_monitor.h"
#include "insight/service_check.h"
#include "publish/publisher.h"

namespace qv::api {

namespace {

// Writes the mapping back with its changed record id.
Status StoreRecordID(store::Store& st, const store::Mapping& m) {
  auto written = st.UpsertMapping(m);
  if (!written) return std::unexpected(written.error());
  return {};
}

// What a diagnosis reads, from the account's client.
class ClientPathReader final : public insight::PathReader {
 public:
  // The reader keeps a reference, so the client must outlive it.
  explicit ClientPathReader(cf::Client& client) : client_(client) {}

  Result<cf::Zone> Zone(const std::string& zone_id) override { return client_.GetZone(zone_id); }
  Result<std::optional<cf::DNSRecord>> CNAME(const std::string& zone_id,
                                             const std::string& host) override {
    return client_.FindDNSByName(zone_id, host, "CNAME");
  }
  Result<std::vector<cf::TunnelClient>> Connectors(const std::string& tunnel_id) override {
    return client_.ListTunnelConnections(tunnel_id);
  }
  Result<cf::TunnelConfiguration> Ingress(const std::string& tunnel_id) override {
    return client_.GetTunnelConfig(tunnel_id);
  }

 private:
  cf::Client& client_;
};

// Rewrites or deletes the CNAME record of one drift item.
Status RepairDNSDrift(store::Store& store, cf::Client& client, const insight::DriftItem& item) {
  if (insight::RemovesRecord(item.kind)) {
    if (auto deleted = client.DeleteDNS(item.zone_id, item.record_id); !deleted) {
      return Fail(Error::Wrap(msg::kDnsDeleteFailed, deleted.error()));
    }
    // No mapping belongs to this record, so the store has nothing to update.
    if (item.mapping_id == 0) return {};
    // The disabled mapping no longer has a record to remember.
    auto m = store.GetMapping(item.mapping_id);
    // The mapping may be gone or may remember another record by now. Its id is then left alone,
    // and the repair still counts as done because the record was deleted.
    if (!m || m->dns_record_id != item.record_id) return {};
    m->dns_record_id.clear();
    return StoreRecordID(store, *m);
  }
  // Checked before anything is written, as a CNAME needs a tunnel to point at.
  if (item.tunnel_id.empty()) return Fail(msg::kNoTunnelToPointAt);
  auto m = store.GetMapping(item.mapping_id);
  // Here a missing mapping is a failure, unlike after a delete, because the hostname and the
  // proxied flag come from it.
  if (!m) return std::unexpected(m.error());
  auto written = client.UpsertTunnelHostname(item.zone_id, m->hostname, item.tunnel_id, m->proxied);
  if (!written) return Fail(Error::Wrap(msg::kDnsWriteFailed, written.error()));
  // A record that kept its id needs no write to the store.
  if (m->dns_record_id == written->id) return {};
  m->dns_record_id = written->id;
  return StoreRecordID(store, *m);
}

}  // namespace

Result<std::vector<insight::HealthTarget>> HealthTargets(store::Store& store) {
  auto mappings = store.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  std::vector<insight::HealthTarget> targets;
  for (const auto& m : *mappings) {
    if (m.enabled) targets.push_back({m.id, m.service});
  }
  return targets;
}

insight::DriftReport InsightGathering::FindDrift() {
  auto mappings = store_.ListMappings();
  auto domains = store_.ListDomains();
  auto tunnels = store_.ListTunnels();
  auto settings = store_.GetSettings();
  auto protections = store_.ListProtections();
  // The comparison needs all five reads, as a partial view could show differences that don't
  // exist. The first failure becomes the report's single unchecked entry, with no items.
  if (!mappings || !domains || !tunnels || !settings || !protections) {
    const Error& e = !mappings   ? mappings.error()
                     : !domains  ? domains.error()
                     : !tunnels  ? tunnels.error()
                     : !settings ? settings.error()
                                 : protections.error();
    return {{}, {{msg::kPanelDataSource, e.text()}}};
  }
  const insight::DriftStoreView view{*mappings, *domains, *tunnels, settings->default_tunnel_id,
                                     &*protections};
  auto client = publish::CloudflareClient(store_);
  // Without a client the report holds only what the store alone can show, and Cloudflare as a
  // whole is marked unchecked.
  if (!client) return {insight::UnboundMappings(view), {{"Cloudflare", client.error().text()}}};
  insight::DriftCloudView cloud;
  for (const auto& tunnel_id : insight::PublishedTunnels(view)) {
    auto config = client->GetTunnelConfig(tunnel_id);
    if (config) {
      cloud.ingress.try_emplace(tunnel_id, std::move(config->config.ingress));
    } else {
      // The error is kept in the tunnel's place, so one unreadable tunnel does not stop the others
      // from being compared.
      cloud.ingress.try_emplace(tunnel_id, std::unexpected(config.error()));
    }
  }
  for (const auto& domain : *domains) {
    // The test for a known zone comes before try_emplace because ListDNS, being an argument, would
    // run even for a zone already there. Two domains with the same zone id cause one listing.
    if (domain.zone_id.empty() || cloud.dns.contains(domain.zone_id)) continue;
    cloud.dns.try_emplace(domain.zone_id, client->ListDNS(domain.zone_id));
  }
  // Access is asked only when a login is kept, so a token without its permission costs
  // the panels that use none nothing.
  if (!protections->empty()) {
    cloud.access_apps = client->ListAccessApps();
    cloud.access_policies = client->ListAccessPolicies();
  }
  return insight::CompareWithCloudflare(view, cloud);
}

insight::DriftRepairOutcome InsightGathering::RepairDrift(
    const insight::DriftSelection& selection) {
  // Held through both the search and the repairs, so a second repair waits and then plans from
  // what the first one left. FindDrift takes no lock itself and can be called here.
  std::lock_guard lock(repair_mu_);
  // Differences are found anew, not taken from the caller, so the selection applies to the present
  // state.
  insight::DriftRepairPlan plan = insight::PlanRepair(FindDrift(), selection);
  insight::DriftRepairOutcome& outcome = plan.outcome;
  // Nothing to repair needs no client. The plan's own outcome is returned, with whatever
  // PlanRepair put into it.
  if (plan.chosen.empty()) return outcome;
  auto client = publish::CloudflareClient(store_);
  if (!client) {
    for (const auto& item : plan.chosen)
      outcome.failed.emplace_back(item.id, client.error().text());
    return outcome;
  }
  auto record = [&](const insight::DriftItem& item, const Status& done) {
    if (done) {
      outcome.repaired.push_back(item.id);
    } else {
      outcome.failed.emplace_back(item.id, done.error().text());
    }
  };
  // One upload per tunnel repairs every ingress difference of that tunnel.
  std::map<std::string, Status> uploads;
  for (const auto& item : plan.chosen) {
    if (!insight::IsIngressKind(item.kind)) continue;
    // A new entry starts as success, so only a failure has to be stored. Later items of the same
    // tunnel reuse it: three differences in one tunnel make one upload and three entries in the
    // outcome.
    auto [it, fresh] = uploads.try_emplace(item.tunnel_id);
    if (fresh) {
      auto synced = publisher_.SyncIngress(*client, item.tunnel_id);
      if (!synced) it->second = Fail(Error::Wrap(msg::kTunnelConfigSyncFailed, synced.error()));
    }
    record(item, it->second);
  }
  // One restore per mapping writes both its application and its policy.
  std::map<int64_t, Status> restores;
  for (const auto& item : plan.chosen) {
    if (!insight::IsAccessKind(item.kind)) continue;
    // The same scheme keyed by mapping: items that share a mapping share the result of its one
    // restore.
    auto [it, fresh] = restores.try_emplace(item.mapping_id);
    if (fresh) it->second = publisher_.protection().Restore(*client, item.mapping_id);
    record(item, it->second);
  }
  for (const auto& item : plan.chosen) {
    // What remains are the DNS items, each repaired on its own, so one failure does not hold up
    // the next.
    if (insight::IsIngressKind(item.kind) || insight::IsAccessKind(item.kind)) continue;
    record(item, RepairDNSDrift(store_, *client, item));
  }
  return outcome;
}

JsonObject InsightGathering::Diagnose(const store::Mapping& m) {
  const auto probe = [](std::string_view service) { return insight::CheckService(service); };
  auto client = publish::CloudflareClient(store_);
  if (!client) {
    // The diagnosis still runs without a client, with the error in the reader's place and no zone
    // id.
    return insight::ToJson(
        insight::DiagnoseMapping({m, std::unexpected(client.error()), ""}, probe));
  }
  std::string zone_id;
  // The zone of the mapping's own domain is preferred. A mapping without a domain, or whose domain
  // can't be read, is matched by its lower-cased hostname; if that fails too, the zone id stays
  // empty.
  if (auto domain = store_.GetDomain(m.domain_id); m.domain_id > 0 && domain) {
    zone_id = domain->zone_id;
  } else if (auto zone = publisher_.ZoneIDForHostname(ToLower(m.hostname))) {
    zone_id = *zone;
  }
  ClientPathReader reader(*client);
  return insight::ToJson(insight::DiagnoseMapping({m, &reader, zone_id}, probe));
}

}  // namespace qv::api
