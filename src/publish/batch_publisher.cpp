// Publishing many stored mappings at once: each zone's records are read once, the CNAME
// writes run a few at a time, and each tunnel's ingress list is uploaded once at the end,
// so an import of thousands of mappings costs one upload per tunnel, not one per mapping.
#include <fmt/core.h>

#include <atomic>
#include <set>
#include <thread>

#include "cf/ids.h"
#include "core/messages.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"

namespace qv::publish {

namespace {

// Parallel record writes: enough to hide most of the round trip, few enough to stay far
// below the account's request rate limit.
constexpr size_t kRecordWorkers = 4;
// ListDNS reads at most this many records; a zone that has more is looked up by name.
constexpr size_t kListedRecordsCap = 2000;

struct ZoneRecords {
  std::map<std::string, cf::DNSRecord> cnames;  // by normalised name
  bool complete = false;  // every CNAME of the zone is in `cnames`
};

struct RecordJob {
  store::Mapping mapping;
  const ZoneRecords* zone = nullptr;
  std::string zone_id;
};

// The CNAME of an enabled mapping written unless it already points at its tunnel; the
// record id to keep ("" once a disabled mapping's record is removed).
Result<std::string> PublishRecord(cf::Client& client, const RecordJob& job) {
  const store::Mapping& m = job.mapping;
  if (!m.enabled) {
    (void)client.DeleteDNS(job.zone_id, m.dns_record_id);  // best effort, as one at a time
    return std::string();
  }
  std::optional<cf::DNSRecord> existing;
  if (auto found = job.zone->cnames.find(m.hostname); found != job.zone->cnames.end()) {
    existing = found->second;
  } else if (!job.zone->complete) {
    auto looked = client.FindDNSByName(job.zone_id, m.hostname, "CNAME");
    if (!looked) return std::unexpected(looked.error());
    existing = std::move(*looked);
  }
  const std::string target = cf::TunnelCNAMETarget(m.tunnel_id);
  if (existing && existing->content == target && existing->proxied == m.proxied) {
    return existing->id;
  }
  if (auto ok = cf::CheckTunnelID(m.tunnel_id); !ok) return std::unexpected(ok.error());
  cf::DNSRecord record;
  record.type = "CNAME";
  record.name = m.hostname;
  record.content = target;
  record.proxied = m.proxied;
  record.ttl = 1;
  auto written = existing ? client.UpdateDNS(job.zone_id, existing->id, record)
                          : client.CreateDNS(job.zone_id, record);
  if (!written) return std::unexpected(written.error());
  return written->id;
}

}  // namespace

Result<std::map<int64_t, std::string>> Publisher::PublishStored(
    const std::vector<int64_t>& mapping_ids) {
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  auto stored = store_.ListMappings();
  if (!stored) return std::unexpected(stored.error());

  const std::set<int64_t> wanted(mapping_ids.begin(), mapping_ids.end());
  std::map<int64_t, std::string> failures;
  std::set<std::string> tunnels;
  std::map<std::string, ZoneRecords> zones;
  std::vector<RecordJob> jobs;
  for (const store::Mapping& m : *stored) {
    if (!wanted.contains(m.id)) continue;
    if (!m.tunnel_id.empty()) tunnels.insert(m.tunnel_id);
    const store::Domain* domain = DomainOfMapping(m, *domains);
    if (domain == nullptr) {
      failures[m.id] = fmt::format(msg::kHostnameWithoutBoundDomain, m.hostname);
      continue;
    }
    if (!m.enabled && m.dns_record_id.empty()) continue;
    jobs.push_back({m, &zones[domain->zone_id], domain->zone_id});
  }
  for (auto& [zone_id, records] : zones) {
    auto listed = client->ListDNS(zone_id);
    if (!listed) continue;  // each name is looked up on its own instead
    for (cf::DNSRecord& r : *listed) {
      if (r.type == "CNAME") records.cnames[NormaliseHostname(r.name)] = std::move(r);
    }
    records.complete = listed->size() < kListedRecordsCap;
  }

  std::atomic<size_t> next{0};
  std::mutex mu;  // guards failures and changed
  std::vector<store::Mapping> changed;
  auto work = [&](cf::Client& c) {
    for (size_t i = next++; i < jobs.size(); i = next++) {
      store::Mapping m = jobs[i].mapping;
      auto id = PublishRecord(c, jobs[i]);
      std::lock_guard lock(mu);
      if (!id) {
        failures[m.id] = Error::Wrap(msg::kDnsWriteFailed, id.error()).text();
      } else if (*id != m.dns_record_id) {
        m.dns_record_id = *id;
        changed.push_back(std::move(m));
      }
    }
  };
  {
    // A client is used by one thread at a time: each helper has its own.
    std::vector<std::jthread> helpers;
    for (size_t k = 1; k < kRecordWorkers && k < jobs.size(); ++k) {
      helpers.emplace_back([&] {
        if (auto own = CloudflareClient(store_)) work(*own);
      });
    }
    work(*client);
  }
  if (!changed.empty()) {
    if (auto kept = store_.UpsertMappings(changed); !kept) return std::unexpected(kept.error());
  }
  for (const std::string& tunnel_id : tunnels) {
    if (auto synced = SyncIngress(*client, tunnel_id); !synced) {
      return Fail(Error::Wrap(msg::kTunnelConfigSyncFailed, synced.error()));
    }
  }
  return failures;
}

}  // namespace qv::publish
