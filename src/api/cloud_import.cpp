#include "api/cloud_import.h"

#include "cf/client.h"
#include "core/json.h"
#include "core/messages.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::api {

namespace {

constexpr char kPlaceholderService[] = "http://127.0.0.1:80";

struct SyncCounts {
  int64_t domains = 0;
  int64_t tunnels = 0;
  int64_t mappings = 0;
  int64_t placeholders = 0;
};

// The tunnel a CNAME target names ("<id>.cfargotunnel.com", one trailing dot allowed,
// any letter case); empty when it names none.
std::string TunnelOfTarget(std::string_view content) {
  if (content.ends_with('.')) content.remove_suffix(1);
  const std::string target = ToLower(content);
  const std::string suffix = "." + std::string(cf::kTunnelCNAMESuffix);
  if (!target.ends_with(suffix)) return "";
  return target.substr(0, target.size() - suffix.size());
}

// Stores a tunnel's ingress rules as mappings; how many, or the first store failure.
Result<int64_t> ImportIngressRules(store::Store& store, cf::Client& client,
                                   const std::string& tunnel_id, const std::string& remote_host) {
  auto config = client.GetTunnelConfig(tunnel_id);
  if (!config) return 0;  // an unreadable configuration imports nothing
  // Read once for all the rules: each rule's domain is the longest bound name it ends in.
  auto domains = store.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  std::vector<store::Mapping> batch;
  for (const auto& rule : config->config.ingress) {
    const std::string host = publish::NormaliseHostname(rule.hostname);
    const std::string service = TrimSpace(rule.service);
    if (host.empty() || service.empty() || service == cf::kCatchAllService) continue;
    store::Mapping m;
    m.hostname = host;
    m.service = service;
    m.enabled = true;
    m.proxied = true;
    if (const store::Domain* domain = publish::LongestBoundDomain(*domains, host);
        domain != nullptr && domain->id > 0) {
      m.domain_id = domain->id;
      // The CNAME record, when there is one, knows whether the host is proxied.
      if (auto record = client.FindDNSByName(domain->zone_id, host, "CNAME");
          record && record->has_value()) {
        m.proxied = (*record)->proxied;
        m.dns_record_id = (*record)->id;
      }
    }
    m.tunnel_id = tunnel_id;
    m.kind =
        !remote_host.empty() && remote_host == host ? store::kKindPanelRemote : store::kKindMapping;
    batch.push_back(std::move(m));
  }
  if (auto stored = store.UpsertMappings(batch); !stored) return std::unexpected(stored.error());
  return static_cast<int64_t>(batch.size());
}

// Placeholder mappings for tunnel CNAME records of unknown hosts; how many were made.
int64_t ImportTunnelCNAMEs(store::Store& store, cf::Client& client) {
  int64_t created = 0;
  std::vector<store::Mapping> batch;
  auto domains = store.ListDomains();
  for (const auto& d : domains ? *domains : std::vector<store::Domain>{}) {
    auto records = client.ListDNS(d.zone_id);
    if (!records) continue;
    for (const auto& r : *records) {
      if (!EqualFold(r.type, "CNAME")) continue;
      const std::string tunnel_id = TunnelOfTarget(r.content);
      if (tunnel_id.empty()) continue;
      const std::string host = ToLower(r.name);
      auto existing = store.GetMappingByHostname(host);
      if (existing) {
        // A known host keeps its service; only what the record says is refreshed.
        store::Mapping m = *existing;
        m.proxied = r.proxied;
        m.dns_record_id = r.id;
        if (m.tunnel_id.empty()) m.tunnel_id = tunnel_id;
        batch.push_back(std::move(m));
        continue;
      }
      store::Mapping m;
      m.hostname = host;
      m.service = kPlaceholderService;
      m.enabled = true;
      m.proxied = r.proxied;
      m.domain_id = d.id;
      m.tunnel_id = tunnel_id;
      m.dns_record_id = r.id;
      m.kind = store::kKindMapping;
      batch.push_back(std::move(m));
      ++created;
    }
  }
  // The records only refresh what they say about a host: a failed write imports no
  // placeholder and leaves the sync's other results standing.
  if (!store.UpsertMappings(batch)) return 0;
  return created;
}

}  // namespace

Status SaveCloudTunnel(store::Store& store, cf::Client& client, const cf::Tunnel& tunnel) {
  std::string token;
  if (auto fetched = client.GetTunnelToken(tunnel.id)) {
    token = *fetched;
  } else if (auto stored = store.GetTunnel(tunnel.id)) {
    // A failed fetch must not wipe a token the connector may need to start.
    token = stored->token;
  }
  return store.SaveTunnel({tunnel.id, tunnel.name, token, tunnel.created_at});
}

Result<JsonObject> CloudImport::Run() {
  // One import at a time, and none while the remote panel is switched: the kind given
  // to the remote-panel host must match the setting for the whole pass.
  std::lock_guard lock(mu_);
  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  SyncCounts counts;

  auto zones = client->ListZones();
  if (!zones) return std::unexpected(zones.error());
  // Each step reads what it needs from Cloudflare first and then stores it in one
  // transaction: a large account costs a few disk flushes, not one per row.
  std::vector<store::Domain> domains;
  domains.reserve(zones->size());
  for (const auto& z : *zones) {
    domains.push_back({0, z.name, z.id, z.status, store::NameServersJSON(z.name_servers), ""});
  }
  if (auto stored = store_.UpsertDomains(domains); !stored) return std::unexpected(stored.error());
  counts.domains = static_cast<int64_t>(zones->size());

  auto tunnels = client->ListTunnels();
  if (!tunnels) return std::unexpected(tunnels.error());
  auto settings = store_.GetSettings();  // unreadable: no remote-panel host, no default
  const std::string remote_host =
      settings ? ToLower(settings->remote_panel_hostname) : std::string();
  std::string candidate;
  for (const auto& t : *tunnels) {
    ++counts.tunnels;
    (void)SaveCloudTunnel(store_, *client, t);
    auto imported = ImportIngressRules(store_, *client, t.id, remote_host);
    if (!imported) return std::unexpected(imported.error());
    counts.mappings += *imported;
    if (*imported > 0 && candidate.empty()) candidate = t.id;
  }
  counts.placeholders = ImportTunnelCNAMEs(store_, *client);
  counts.mappings += counts.placeholders;

  if (candidate.empty() && !tunnels->empty()) candidate = tunnels->front().id;
  if (settings && settings->default_tunnel_id.empty() && !candidate.empty()) {
    // Only an unset default is filled; the settings are re-read under the settings lock
    // so that nothing another request wrote meanwhile is lost.
    (void)store_.UpdateSettings([&](store::Settings& s) {
      if (s.default_tunnel_id.empty()) s.default_tunnel_id = candidate;
      return Status{};
    });
  }
  JsonObject answer;
  answer.Add("ok", true)
      .Add("message", msg::kSyncedFromCloud)
      .Add("domains_imported", counts.domains)
      .Add("tunnels_saved", counts.tunnels)
      .Add("mappings_imported", counts.mappings)
      .Add("cname_placeholders", counts.placeholders)
      .Add("default_tunnel_id", candidate)
      .Add("synced_at", NowTimestamp())
      .Add("note", msg::kSyncPlaceholderServiceNote);
  return answer;
}

}  // namespace qv::api
