// The default tunnel, explicit tunnel ids, and the ingress list rebuilt from the store.
#include "api/names.h"
#include "api/server.h"
#include "core/random.h"
#include "core/text.h"

namespace qv::api {

Result<store::Tunnel> Server::ensureDefaultTunnel(cf::Client& client) {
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
  auto suffix = randomSuffix(4);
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
  (void)client.PutTunnelConfig(tunnel.id, {cf::IngressRule{"", cf::kCatchAllService, ""}});
  return tunnel;
}

Result<store::Tunnel> Server::resolveTunnel(cf::Client& client, std::string_view raw_id) {
  const std::string id = TrimSpace(raw_id);
  if (id.empty()) return ensureDefaultTunnel(client);
  if (auto stored = store_.GetTunnel(id)) return *stored;
  auto token = client.GetTunnelToken(id);
  if (!token) return Fail(Error::Wrap("隧道不存在或无法访问", token.error()));
  std::string name = id;
  if (auto remote = client.GetTunnel(id); remote && !remote->name.empty()) name = remote->name;
  store::Tunnel tunnel{id, name, *token, ""};
  (void)store_.SaveTunnel(tunnel);
  return tunnel;
}

std::shared_ptr<std::mutex> Server::IngressMutex(const std::string& tunnel_id) {
  std::lock_guard lock(ingress_mu_);
  auto& mu = ingress_locks_[tunnel_id];
  if (!mu) mu = std::make_shared<std::mutex>();
  return mu;
}

Status Server::syncTunnelIngress(cf::Client& client, const std::string& tunnel_id) {
  // Reading the mappings and uploading happen under one lock per tunnel: an upload
  // that began later always read a store at least as new.
  auto mu = IngressMutex(tunnel_id);
  std::lock_guard lock(*mu);
  auto mappings = store_.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  std::vector<cf::IngressRule> rules;
  for (const auto& m : *mappings) {
    if (m.enabled && (m.tunnel_id.empty() || m.tunnel_id == tunnel_id)) {
      rules.push_back({m.hostname, m.service, ""});
    }
  }
  return client.PutTunnelConfig(tunnel_id, std::move(rules));
}

}  // namespace qv::api
