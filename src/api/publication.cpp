// Publishing a mapping: the CNAME record, the stored mapping, the tunnel's ingress list,
// always in that order and never rolled back.
#include <fmt/core.h>

#include "api/names.h"
#include "api/server.h"
#include "core/text.h"

namespace qv::api {

Result<std::string> Server::zoneIDForHostname(std::string_view hostname) {
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  const std::string host = ToLower(hostname);
  const store::Domain* d = LongestBoundDomain(*domains, host);
  // A domain stored without a zone id counts as not found, since a DNS call cannot be addressed
  // without the zone.
  if (d == nullptr || d->zone_id.empty()) {
    return Fail(fmt::format("未找到主机名 {} 对应的已绑定域名，请先在域名管理中绑定", host));
  }
  return d->zone_id;
}

Result<int64_t> Server::domainIDForHostname(std::string_view hostname) {
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  const store::Domain* d = LongestBoundDomain(*domains, ToLower(hostname));
  // Id 0 is refused as well: in a mapping's domain_id it means that no domain has been set.
  if (d == nullptr || d->id == 0) return Fail("未找到主机名对应域名，请先在「域名管理」绑定或同步");
  return d->id;
}

// Checks the domain the user chose instead of searching for one. With example.com chosen,
// app.example.com and example.com itself pass, app.other.com fails. Other bound domains are not
// consulted, even if one is a closer match.
Result<int64_t> Server::requireBoundDomain(int64_t domain_id, std::string_view hostname) {
  const std::string host = ToLower(TrimSpace(hostname));
  if (domain_id <= 0) return Fail("请选择已绑定域名；如需新域名请先到「域名管理」添加");
  auto domain = store_.GetDomain(domain_id);
  if (!domain) return Fail("所选域名不存在，请先在「域名管理」绑定");
  if (!BelongsTo(host, domain->name)) {
    return Fail(fmt::format("主机名 {} 不属于已选域名 {}", host, domain->name));
  }
  return domain->id;
}

Result<store::Mapping> Server::persistMappingAndSync(bool create, store::Mapping m) {
  // Client, domain and tunnel are settled before the DNS write, so a failure in any of them leaves
  // the hostname's record and the stored mapping as they were.
  auto client = cfClient();
  if (!client) return std::unexpected(client.error());
  if (m.domain_id == 0) {
    auto id = domainIDForHostname(m.hostname);
    if (!id) return std::unexpected(id.error());
    m.domain_id = *id;
  }
  auto domain = store_.GetDomain(m.domain_id);
  if (!domain) return Fail("域名不存在，请先绑定");
  auto tunnel = resolveTunnel(*client, m.tunnel_id);
  if (!tunnel) return Fail(Error::Wrap("解析隧道失败", tunnel.error()));
  // From here on the record, the stored row and the ingress list all refer to the resolved tunnel,
  // whatever id the caller passed.
  m.tunnel_id = tunnel->id;

  if (m.enabled) {
    auto record = client->UpsertTunnelHostname(domain->zone_id, m.hostname, m.tunnel_id, m.proxied);
    if (!record) return Fail(Error::Wrap("写入 DNS 失败", record.error()));
    m.dns_record_id = record->id;
  } else if (!m.dns_record_id.empty()) {
    (void)client->DeleteDNS(domain->zone_id, m.dns_record_id);  // best effort
    // Cleared whether or not the delete succeeded, so a disabled mapping is stored without a
    // record id.
    m.dns_record_id.clear();
  }

  // Must come before the sync, which is given just the tunnel id: the row has to be stored for the
  // ingress list to reflect it.
  auto id = create ? store_.CreateMapping(m) : store_.UpsertMapping(m);
  if (!id) return std::unexpected(id.error());

  // The caller gets an error here although the record and the row are already in place.
  if (auto synced = syncTunnelIngress(*client, m.tunnel_id); !synced) {
    return Fail(Error::Wrap("同步隧道配置失败", synced.error()));
  }
  // Read back so that the caller sees the row as stored, with its id.
  return store_.GetMapping(*id);
}

Status Server::deleteMappingAndSync(const store::Mapping& m) {
  auto client = cfClient();
  // Without a Cloudflare client the mapping is still deleted, but only from the store.
  if (!client) return store_.DeleteMapping(m.id);
  if (!m.dns_record_id.empty()) {
    // The zone is found by hostname, not by the mapping's domain_id; if no bound domain matches,
    // the DNS record is left alone.
    if (auto zone = zoneIDForHostname(m.hostname)) {
      (void)client->DeleteDNS(*zone, m.dns_record_id);  // best effort
    }
  }
  // The row goes before the sync, or the list would still include it. If the store refuses, the
  // tunnel is not touched.
  if (auto deleted = store_.DeleteMapping(m.id); !deleted) return deleted;
  if (!m.tunnel_id.empty()) (void)syncTunnelIngress(*client, m.tunnel_id);
  return {};
}

}  // namespace qv::api
