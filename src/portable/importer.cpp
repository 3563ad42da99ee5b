#include "portable/importer.h"

#include <fmt/core.h>

#include <map>
#include <set>

#include "cf/ids.h"
#include "core/messages.h"
#include "publish/hostnames.h"
#include "publish/service_address.h"

namespace qv::portable {

namespace {

// Options compared as JSON values, so that key order and spacing do not count.
bool SameOptions(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return a.empty() && b.empty();
  return Json::parse(a, nullptr, false) == Json::parse(b, nullptr, false);
}

struct Stored {
  std::vector<store::Domain> domains;
  std::map<std::string, store::Mapping> by_hostname;
  std::map<int64_t, std::string> options;
};

PlanRow PlanOne(const ImportRow& raw, const Stored& stored, std::set<std::string>& seen) {
  PlanRow p{raw, kActionRefuse, "", {}, {}, "", ""};
  auto refuse = [&](std::string why) {
    p.reason = std::move(why);
    return p;
  };
  if (!raw.refusal.empty()) return refuse(raw.refusal);
  auto hostname = publish::CheckHostname(raw.hostname);
  if (!hostname) return refuse(hostname.error().text());
  p.row.hostname = *hostname;
  auto service = publish::CheckServiceAddress(raw.service);
  if (!service) return refuse(service.error().text());
  p.row.service = *service;
  if (!seen.insert(*hostname).second) {
    return refuse(fmt::format(msg::kImportDuplicateRow, *hostname));
  }
  if (!raw.tunnel_id.empty()) {
    if (auto ok = cf::CheckTunnelID(raw.tunnel_id); !ok) return refuse(ok.error().text());
  }
  const store::Domain* domain = publish::LongestBoundDomain(stored.domains, *hostname);
  if (domain == nullptr) return refuse(fmt::format(msg::kHostnameWithoutBoundDomain, *hostname));

  auto found = stored.by_hostname.find(*hostname);
  if (found == stored.by_hostname.end()) {
    p.action = kActionCreate;
    p.mapping.hostname = *hostname;
    p.mapping.service = *service;
    p.mapping.enabled = raw.enabled;
    p.mapping.proxied = raw.proxied.value_or(true);
    p.mapping.domain_id = domain->id;
    p.mapping.tunnel_id = raw.tunnel_id;
    p.mapping.kind = store::kKindMapping;
    return p;
  }
  const store::Mapping& m = found->second;
  if (m.kind != store::kKindMapping) return refuse(fmt::format(msg::kImportRemotePanelRow, m.hostname));
  p.mapping = m;
  p.former_tunnel_id = m.tunnel_id;
  p.mapping.service = *service;
  p.mapping.enabled = raw.enabled;
  p.mapping.proxied = raw.proxied.value_or(m.proxied);
  p.mapping.domain_id = domain->id;
  if (!raw.tunnel_id.empty()) p.mapping.tunnel_id = raw.tunnel_id;
  auto options = stored.options.find(m.id);
  const std::string& had = options == stored.options.end() ? "" : options->second;
  if (m.service != p.mapping.service) p.changes.push_back("service");
  if (m.enabled != p.mapping.enabled) p.changes.push_back("enabled");
  if (m.proxied != p.mapping.proxied) p.changes.push_back("proxied");
  if (m.tunnel_id != p.mapping.tunnel_id) p.changes.push_back("tunnel_id");
  if (!SameOptions(had, raw.origin_request)) p.changes.push_back("origin_request");
  p.action = p.changes.empty() ? kActionSame : kActionChange;
  return p;
}

bool Writes(const PlanRow& p) { return p.action == kActionCreate || p.action == kActionChange; }

}  // namespace

Json ReportJson(const ImportReport& report) {
  Json counts = {{kActionCreate, 0}, {kActionChange, 0}, {kActionSame, 0}, {kActionRefuse, 0}};
  Json rows = Json::array();
  for (const PlanRow& p : report.rows) {
    counts[p.action] = counts[p.action].get<int64_t>() + 1;
    Json row = {{"hostname", p.row.hostname}, {"service", p.row.service}, {"action", p.action}};
    if (!p.reason.empty()) row["reason"] = p.reason;
    if (!p.changes.empty()) row["changes"] = p.changes;
    if (!p.publish_error.empty()) row["publish_error"] = p.publish_error;
    rows.push_back(std::move(row));
  }
  Json answer = {{"format", report.format},
                 {"applied", report.applied},
                 {"counts", std::move(counts)},
                 {"rows", std::move(rows)}};
  if (!report.publish_error.empty()) answer["publish_error"] = report.publish_error;
  return answer;
}

Result<ImportReport> Importer::Plan(const ImportSource& source) {
  Stored stored;
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  stored.domains = std::move(*domains);
  auto mappings = store_.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  for (auto& m : *mappings) stored.by_hostname.emplace(m.hostname, std::move(m));
  auto options = store_.ListOriginRequests();
  if (!options) return std::unexpected(options.error());
  stored.options = std::move(*options);

  ImportReport report{source.format, false, {}, ""};
  std::set<std::string> seen;
  report.rows.reserve(source.rows.size());
  for (const ImportRow& row : source.rows) report.rows.push_back(PlanOne(row, stored, seen));
  return report;
}

Result<ImportReport> Importer::Apply(const ImportSource& source) {
  std::unique_lock lock(apply_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return Fail(Error(msg::kImportBusy, ErrorKind::kBusy));
  auto report = Plan(source);
  if (!report) return report;
  report->applied = true;
  std::vector<PlanRow*> writes;
  for (PlanRow& p : report->rows) {
    if (Writes(p)) writes.push_back(&p);
  }
  if (writes.empty()) return report;

  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  // Every tunnel is found (or the default one made) before anything is stored, so a
  // tunnel that cannot be reached leaves the store as it was.
  std::map<std::string, std::string> tunnels;  // as asked -> resolved id
  std::set<std::string> left;                  // tunnels changed mappings move away from
  auto stored_tunnel = [&](const PlanRow& p) {
    return p.action == kActionChange ? p.former_tunnel_id : std::string();
  };
  for (PlanRow* p : writes) {
    auto known = tunnels.find(p->mapping.tunnel_id);
    if (known == tunnels.end()) {
      auto tunnel = publisher_.ResolveTunnel(*client, p->mapping.tunnel_id);
      if (!tunnel) return Fail(Error::Wrap(msg::kTunnelResolveFailed, tunnel.error()));
      known = tunnels.emplace(p->mapping.tunnel_id, tunnel->id).first;
    }
    p->mapping.tunnel_id = known->second;
    if (auto was = stored_tunnel(*p); !was.empty() && was != known->second) left.insert(was);
  }
  std::vector<store::MappingImport> rows;
  rows.reserve(writes.size());
  for (PlanRow* p : writes) rows.push_back({p->mapping, p->row.origin_request});
  auto ids = store_.ImportMappings(rows);
  if (!ids) return Fail(Error::Wrap(msg::kImportFailed, ids.error()));

  auto failures = publisher_.PublishStored(*ids);
  if (!failures) {
    report->publish_error = failures.error().text();
    return report;
  }
  for (const std::string& tunnel_id : left) {
    if (auto synced = publisher_.SyncIngress(*client, tunnel_id); !synced) {
      report->publish_error = Error::Wrap(msg::kTunnelConfigSyncFailed, synced.error()).text();
    }
  }
  for (size_t i = 0; i < writes.size(); ++i) {
    if (auto f = failures->find((*ids)[i]); f != failures->end()) {
      writes[i]->publish_error = f->second;
    }
  }
  return report;
}

}  // namespace qv::portable
