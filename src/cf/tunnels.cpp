// Tunnels, their connectors and their remotely managed configuration.
#include <fmt/core.h>

#include <algorithm>

#include "cf/client.h"
#include "cf/client_call.h"
#include "cf/ids.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::cf {
namespace {

// The service pages tunnels (1 to 1,000 a page, 20 when not asked); the
// page bound only stops a misbehaving answer from looping forever.
constexpr int kTunnelsPerPage = 1000;
constexpr int kTunnelsLastPage = 100;

bool IsCatchAll(const IngressRule& rule) { return rule.hostname.empty() && !rule.service.empty(); }

}  // namespace

// Every operation below with the account id in its path runs requireAccount
// first; its failure stops the operation before any request of its own.

Result<std::string> Client::tunnelPath(std::string_view tunnel_id) {
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckTunnelID(tunnel_id); !ok) return std::unexpected(ok.error());
  return "/accounts/" + account_id_ + "/cfd_tunnel/" + std::string(tunnel_id);
}

Result<std::vector<Tunnel>> Client::ListTunnels() {
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  const std::string base = "/accounts/" + account_id_ + "/cfd_tunnel?is_deleted=false";
  return listPages<Tunnel>(
      [&](int page) { return fmt::format("{}&per_page={}&page={}", base, kTunnelsPerPage, page); },
      kTunnelsPerPage, kTunnelsLastPage);
}

Result<Tunnel> Client::GetTunnel(std::string_view tunnel_id) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  Tunnel tunnel;
  if (auto ok = call("GET", *path, nullptr, &tunnel); !ok) return std::unexpected(ok.error());
  return tunnel;
}

Result<std::vector<TunnelClient>> Client::ListTunnelConnections(std::string_view tunnel_id) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  std::vector<TunnelClient> clients;
  if (auto ok = call("GET", *path + "/connections", nullptr, &clients); !ok) {
    return std::unexpected(ok.error());
  }
  return clients;
}

Result<Tunnel> Client::CreateTunnel(std::string_view name) {
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  // Remotely managed: the connector runs with GetTunnelToken, so no secret.
  nlohmann::ordered_json body = {{"name", name}, {"config_src", "cloudflare"}};
  Tunnel tunnel;
  if (auto ok = call("POST", "/accounts/" + account_id_ + "/cfd_tunnel", &body, &tunnel); !ok) {
    return std::unexpected(ok.error());
  }
  return tunnel;
}

Status Client::DeleteTunnel(std::string_view tunnel_id) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  return call<nlohmann::json>("DELETE", *path + "?cascade=true", nullptr, nullptr);
}

Result<Tunnel> Client::UpdateTunnelName(std::string_view tunnel_id, std::string_view name) {
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  const std::string trimmed = TrimSpace(name);
  if (tunnel_id.empty() || trimmed.empty()) return Fail(msg::kTunnelIdAndNameRequired);
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  nlohmann::ordered_json body = {{"name", trimmed}};
  Tunnel tunnel;
  if (auto ok = call("PATCH", *path, &body, &tunnel); !ok) return std::unexpected(ok.error());
  return tunnel;
}

Result<std::string> Client::GetTunnelToken(std::string_view tunnel_id) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  std::string token;
  if (auto ok = call("GET", *path + "/token", nullptr, &token); !ok) {
    return std::unexpected(ok.error());
  }
  return token;
}

Result<TunnelConfiguration> Client::GetTunnelConfig(std::string_view tunnel_id) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  TunnelConfiguration configuration;
  if (auto ok = call("GET", *path + "/configurations", nullptr, &configuration); !ok) {
    return std::unexpected(ok.error());
  }
  if (configuration.tunnel_id.empty()) configuration.tunnel_id = std::string(tunnel_id);
  return configuration;
}

Status Client::PutTunnelConfig(std::string_view tunnel_id, std::vector<IngressRule> rules) {
  auto path = tunnelPath(tunnel_id);
  if (!path) return std::unexpected(path.error());
  // The service needs a rule that catches every other host; callers put it
  // last, and one that stands elsewhere is left where the caller put it.
  if (std::none_of(rules.begin(), rules.end(), IsCatchAll)) {
    IngressRule catch_all;
    catch_all.service = std::string(kCatchAllService);
    rules.push_back(std::move(catch_all));
  }
  auto body = IngressBody(rules);
  return call<nlohmann::json>("PUT", *path + "/configurations", &body, nullptr);
}

Result<DNSRecord> Client::UpsertTunnelHostname(std::string_view zone_id, std::string_view hostname,
                                               std::string_view tunnel_id, bool proxied) {
  // The id becomes the record's content rather than a path, but a CNAME to anything
  // other than a tunnel must not be written either.
  if (auto ok = CheckTunnelID(tunnel_id); !ok) return std::unexpected(ok.error());
  const std::string target = TunnelCNAMETarget(tunnel_id);
  auto existing = FindDNSByName(zone_id, hostname, "CNAME");
  if (!existing) return std::unexpected(existing.error());
  DNSRecord record;
  record.type = "CNAME";
  record.name = std::string(hostname);
  record.content = target;
  record.proxied = proxied;
  record.ttl = 1;
  if (existing->has_value()) return UpdateDNS(zone_id, (*existing)->id, record);
  return CreateDNS(zone_id, record);
}

std::string TunnelCNAMETarget(std::string_view tunnel_id) {
  return std::string(tunnel_id) + "." + std::string(kTunnelCNAMESuffix);
}

bool TunnelOnline(std::string_view status, int active_connections) {
  const std::string word = ToLower(TrimSpace(status));
  if (word == "healthy" || word == "degraded") return true;
  return active_connections > 0;
}

int CountActiveConnections(const std::vector<TunnelClient>& clients) {
  int active = 0;
  for (const TunnelClient& client : clients) {
    for (const TunnelEdgeConn& conn : client.conns) {
      if (!conn.is_pending_reconnect) ++active;
    }
  }
  return active;
}

}  // namespace qv::cf
