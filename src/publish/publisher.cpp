// Publishing a mapping: the CNAME record, the stored mapping, the tunnel's ingress list,
// always in that order and never rolled back; the default tunnel those lists live in.
#include "publish/publisher.h"

#include <fmt/core.h>

#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "publish/hostnames.h"

namespace qv::publish {

Result<cf::Client> CloudflareClient(store::Store& store) {
  auto credential = store.GetCredential();
  if (!credential) {
    if (!credential.error().Is(ErrorKind::kNotFound)) return std::unexpected(credential.error());
    return Fail(msg::kNoApiToken);
  }
  if (credential->api_token.empty()) return Fail(msg::kNoApiToken);
  cf::Client client = cf::Client::New(credential->api_token, credential->account_id);
  if (TrimSpace(credential->account_id).empty()) {
    if (auto ensured = client.EnsureAccountID(); !ensured) return std::unexpected(ensured.error());
    // The lookup took a while: write the id into the record as it is now, and only when
    // it still holds the token the id was found for.
    auto saved = store.UpdateCredential([&](store::Credential& now) -> Status {
      if (now.api_token != credential->api_token) return Fail("the token changed meanwhile");
      if (!TrimSpace(now.account_id).empty()) return Fail("an account id was stored meanwhile");
      now.account_id = client.AccountID();
      now.updated_at = NowTimestamp();
      return {};
    });
    if (saved) {
      Log("auto-filled account_id from token");
    } else {
      Log("persist auto account_id failed: {}", saved.error().text());
    }
  }
  return client;
}

Result<std::string> Publisher::ZoneIDForHostname(std::string_view hostname) {
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  const store::Domain* d = LongestBoundDomain(*domains, hostname);
  if (d == nullptr || d->zone_id.empty()) {
    return Invalid(fmt::format(msg::kHostnameWithoutBoundDomain, hostname));
  }
  return d->zone_id;
}

Result<int64_t> Publisher::DomainIDForHostname(std::string_view hostname) {
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  const store::Domain* d = LongestBoundDomain(*domains, hostname);
  if (d == nullptr || d->id == 0) return Invalid(msg::kHostnameDomainNotFound);
  return d->id;
}

Result<int64_t> Publisher::RequireBoundDomain(int64_t domain_id, std::string_view hostname) {
  if (domain_id <= 0) return Invalid(msg::kDomainNotChosen);
  auto domain = store_.GetDomain(domain_id);
  if (!domain) return Invalid(msg::kChosenDomainMissing);
  if (!BelongsTo(hostname, domain->name)) {
    return Invalid(fmt::format(msg::kHostnameOutsideDomain, hostname, domain->name));
  }
  return domain->id;
}

Result<store::Mapping> Publisher::Create(store::Mapping m) { return Publish(true, std::move(m)); }

Result<store::Mapping> Publisher::Update(store::Mapping m) {
  if (m.id == 0) return Publish(false, std::move(m));
  auto lock = protector_.Lock(m.id);
  auto former = store_.GetMapping(m.id);
  auto protection = store_.GetProtection(m.id);
  const bool renamed = former && former->hostname != m.hostname;
  if (!renamed || !protection) return Publish(false, std::move(m));
  // The new name goes live only behind the login; the old one keeps it until it is gone.
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  if (auto widened = protector_.WidenTo(*client, *protection, m.hostname); !widened) {
    return std::unexpected(widened.error());
  }
  auto published = Publish(false, m);
  if (!published) return published;
  if (auto narrowed = protector_.NarrowTo(*client, *protection, m.hostname); !narrowed) {
    // Still behind the login under both names; the drift check shows the extra one.
    Log("narrowing Access application {} failed: {}", protection->app_id,
        narrowed.error().text());
  }
  return published;
}

Result<store::Mapping> Publisher::Publish(bool create, store::Mapping m) {
  auto client = CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  if (m.domain_id == 0) {
    auto id = DomainIDForHostname(m.hostname);
    if (!id) return std::unexpected(id.error());
    m.domain_id = *id;
  }
  auto domain = store_.GetDomain(m.domain_id);
  if (!domain) return Invalid(msg::kDomainMissing);
  auto tunnel = ResolveTunnel(*client, m.tunnel_id);
  if (!tunnel) return Fail(Error::Wrap(msg::kTunnelResolveFailed, tunnel.error()));
  m.tunnel_id = tunnel->id;

  if (m.enabled) {
    auto record = client->UpsertTunnelHostname(domain->zone_id, m.hostname, m.tunnel_id, m.proxied);
    if (!record) return Fail(Error::Wrap(msg::kDnsWriteFailed, record.error()));
    m.dns_record_id = record->id;
  } else if (!m.dns_record_id.empty()) {
    (void)client->DeleteDNS(domain->zone_id, m.dns_record_id);  // best effort
    m.dns_record_id.clear();
  }

  auto id = create ? store_.CreateMapping(m) : store_.UpsertMapping(m);
  if (!id) return std::unexpected(id.error());

  if (auto synced = SyncIngress(*client, m.tunnel_id); !synced) {
    return Fail(Error::Wrap(msg::kTunnelConfigSyncFailed, synced.error()));
  }
  return store_.GetMapping(*id);
}

Status Publisher::Delete(const store::Mapping& m) {
  auto lock = protector_.Lock(m.id);
  auto protection = store_.GetProtection(m.id);
  auto client = CloudflareClient(store_);
  if (!client) return store_.DeleteMapping(m.id);
  if (!m.dns_record_id.empty()) {
    if (auto zone = ZoneIDForHostname(m.hostname)) {
      (void)client->DeleteDNS(*zone, m.dns_record_id);  // best effort
    }
  }
  if (auto deleted = store_.DeleteMapping(m.id); !deleted) return deleted;
  if (!m.tunnel_id.empty()) (void)SyncIngress(*client, m.tunnel_id);
  // Last: the login stays in front of the hostname until nothing serves it.
  if (protection) protector_.Remove(*client, *protection);
  return {};
}

Result<store::Tunnel> Publisher::EnsureDefaultTunnel(cf::Client& client) {
  // One caller at a time: a second first publication waits and finds the tunnel the
  // first one made instead of creating another.
  std::lock_guard lock(default_tunnel_mu_);
  auto settings = store_.GetSettings();
  if (!settings) return std::unexpected(settings.error());
  const std::string current = settings->default_tunnel_id;
  if (!current.empty()) {
    if (auto stored = store_.GetTunnel(current)) return *stored;
    if (auto token = client.GetTunnelToken(current)) {
      store::Tunnel adopted{current, "quorvane", *token, ""};
      (void)store_.SaveTunnel(adopted);
      return adopted;
    }
    // The recorded tunnel is gone from the account: replace it.
  }
  auto suffix = RandomSuffix(4);
  if (!suffix) return std::unexpected(suffix.error());
  auto created = client.CreateTunnel("quorvane-" + *suffix);
  if (!created) return std::unexpected(created.error());
  auto token = client.GetTunnelToken(created->id);
  if (!token) return std::unexpected(token.error());
  store::Tunnel tunnel{created->id, created->name, *token, ""};
  if (auto saved = store_.SaveTunnel(tunnel); !saved) return std::unexpected(saved.error());
  (void)store_.UpdateSettings([&](store::Settings& s) {
    s.default_tunnel_id = tunnel.id;
    return Status{};
  });
  (void)client.PutTunnelConfig(tunnel.id, {cf::IngressRule{"", cf::kCatchAllService, "", ""}});
  return tunnel;
}

Result<store::Tunnel> Publisher::ResolveTunnel(cf::Client& client, std::string_view raw_id) {
  const std::string id = TrimSpace(raw_id);
  if (id.empty()) return EnsureDefaultTunnel(client);
  if (auto stored = store_.GetTunnel(id)) return *stored;
  auto token = client.GetTunnelToken(id);
  if (!token) return Fail(Error::Wrap(msg::kTunnelUnreachable, token.error()));
  std::string name = id;
  if (auto remote = client.GetTunnel(id); remote && !remote->name.empty()) name = remote->name;
  store::Tunnel tunnel{id, name, *token, ""};
  (void)store_.SaveTunnel(tunnel);
  return tunnel;
}

std::shared_ptr<std::mutex> Publisher::IngressMutex(const std::string& tunnel_id) {
  std::lock_guard lock(ingress_mu_);
  auto& mu = ingress_locks_[tunnel_id];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

Status Publisher::SyncIngress(cf::Client& client, const std::string& tunnel_id) {
  // Reading the mappings and uploading happen under one lock per tunnel: an upload
  // that began later always read a store at least as new.
  auto mu = IngressMutex(tunnel_id);
  std::lock_guard lock(*mu);
  auto mappings = store_.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  auto options = store_.ListOriginRequests();
  if (!options) return std::unexpected(options.error());
  std::vector<cf::IngressRule> rules;
  for (const auto& m : *mappings) {
    if (m.enabled && (m.tunnel_id.empty() || m.tunnel_id == tunnel_id)) {
      auto found = options->find(m.id);
      rules.push_back({m.hostname, m.service, "", found == options->end() ? "" : found->second});
    }
  }
  return client.PutTunnelConfig(tunnel_id, std::move(rules));
}

}  // namespace qv::publish
