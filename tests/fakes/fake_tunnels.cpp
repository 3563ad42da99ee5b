// Tunnels of an account: the list, one tunnel, its token, its connectors and
// its remotely managed configuration.
#include <fmt/core.h>

#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

// Connections waiting to reconnect do not count, so a tunnel can have connectors and still have
// zero active connections.
int ActiveConns(const FakeTunnel& t) {
  int active = 0;
  for (const auto& c : t.connectors) {
    for (const auto& conn : c.conns) active += conn.is_pending_reconnect ? 0 : 1;
  }
  return active;
}

std::string StatusOf(const FakeTunnel& t) {
  // The order decides: a status set explicitly wins even over deletion, and deletion wins over
  // live connections. A tunnel whose connections are all pending is "down"; one with no connectors
  // that never connected is "inactive".
  if (!t.status.empty()) return t.status;
  if (!t.deleted_at.empty()) return "down";
  if (ActiveConns(t) > 0) return "healthy";
  return t.ever_connected || !t.connectors.empty() ? "down" : "inactive";
}

// The connector's id and version are repeated in each connection, because TunnelJson flattens the
// connections of several connectors into one list.
Json ConnJson(const FakeConnector& c, const FakeEdgeConn& conn) {
  return {{"colo_name", conn.colo_name},
          {"id", conn.id},
          {"is_pending_reconnect", conn.is_pending_reconnect},
          {"client_id", c.id},
          {"client_version", c.version},
          {"opened_at", "2024-01-01T00:00:00.000000Z"},
          {"origin_ip", conn.origin_ip}};
}

Json ConnectorJson(const FakeConnector& c) {
  Json conns = Json::array();
  for (const auto& conn : c.conns) conns.push_back(ConnJson(c, conn));
  return {{"id", c.id},
          {"features", {"allow_remote_config", "serialized_headers", "ha-origin"}},
          {"version", c.version},
          {"arch", c.arch},
          {"config_version", 0},
          {"run_at", c.run_at},
          {"conns", std::move(conns)}};
}

// Also the answer for a tunnel of another account, a deleted tunnel and an unknown sub-path, so a
// client cannot tell these cases apart.
Reply TunnelNotFound() { return Refuse(404, 1003, "Tunnel not found"); }

// Names are unique among the live tunnels of one account, so deleting a tunnel frees its name.
// except_id lets a rename keep the tunnel's current name; creation passes an empty string, which
// matches no minted id.
bool NameTaken(const State& state, const std::string& account, const std::string& name,
               const std::string& except_id) {
  for (const auto& t : state.tunnels) {
    if (t.account_id == account && t.deleted_at.empty() && t.name == name && t.id != except_id) {
      return true;
    }
  }
  return false;
}

Reply ListTunnels(const State& state, const std::string& account, const Call& call) {
  Paging paging = ReadPaging(call, 1, 1000, 20);
  if (paging.refusal) return *paging.refusal;
  const bool deleted = call.request.Param("is_deleted") == "true";
  const std::string name = call.request.Param("name");
  std::vector<Json> items;
  for (const auto& t : state.tunnels) {
    // Skips the tunnel when the two flags are equal: with is_deleted=true the live ones drop out,
    // otherwise the deleted ones do. A value other than "true" lists live tunnels, so the two
    // kinds are never mixed.
    if (t.account_id != account || t.deleted_at.empty() == deleted) continue;
    if (!name.empty() && t.name != name) continue;
    items.push_back(TunnelJson(t));
  }
  return PageOf(items, paging);
}

Reply CreateTunnel(State& state, const std::string& account, const Call& call) {
  const auto& body = call.body;
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  auto name = body.find("name");
  if (name == body.end() || !name->is_string() || name->get<std::string>().empty()) {
    return Refuse(400, 1001, "tunnel name is required");
  }
  FakeTunnel tunnel;
  tunnel.account_id = account;
  tunnel.name = name->get<std::string>();
  tunnel.config_src = "local";
  if (auto src = body.find("config_src"); src != body.end()) {
    // A JSON value that is not a string compares unequal to both literals and is refused here,
    // which makes the string conversion below valid.
    if (*src != "local" && *src != "cloudflare") {
      return Refuse(400, 1001, "config_src must be \"local\" or \"cloudflare\"");
    }
    tunnel.config_src = src->get<std::string>();
  }
  if (NameTaken(state, account, tunnel.name, "")) {
    return Refuse(409, 1013, "You already have a tunnel with this name");
  }
  // Ids are minted after the last check, so a refused creation does not advance next_id.
  tunnel.id = state.NewUuid();
  tunnel.created_at = Now();
  // The token is Base64 over a JSON object holding the account id, the tunnel id and a further
  // minted id. That last one is encoded on its own first, turning 32 characters into 44. It takes
  // a second step of next_id after the tunnel's own.
  tunnel.token = Base64(
      nlohmann::json{{"a", account}, {"t", tunnel.id}, {"s", Base64(state.NewHexId())}}.dump());
  state.tunnels.push_back(tunnel);
  return Ok(TunnelJson(tunnel));
}

// Accepts what the service accepts: a non-empty list whose rules all have a
// service and whose last rule, and only that one, matches every host.
std::optional<Reply> CheckIngress(const nlohmann::json& body) {
  auto invalid = [](const std::string& why) {
    return Refuse(400, 1055, "Invalid ingress configuration: " + why);
  };
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  auto config = body.find("config");
  if (config == body.end() || !config->is_object()) return invalid("config is required");
  auto ingress = config->find("ingress");
  if (ingress == config->end() || !ingress->is_array() || ingress->empty()) {
    return invalid("at least one ingress rule needs to be defined");
  }
  for (std::size_t i = 0; i < ingress->size(); ++i) {
    const auto& rule = (*ingress)[i];
    // Messages number the rules from 1, while the loop index starts at 0.
    if (!rule.is_object()) return invalid(fmt::format("rule #{} is not an object", i + 1));
    const std::string service = rule.value("service", "");
    if (service.empty()) return invalid(fmt::format("rule #{} has no service", i + 1));
    // A missing field and an empty one count alike, and a path alone is enough to make a rule
    // specific. For example, a rule for a.example.com followed by one with just a service passes:
    // the first is neither last nor catch-all, the second is both. A single rule with just a
    // service passes too.
    const bool catch_all = rule.value("hostname", "").empty() && rule.value("path", "").empty();
    const bool last = i + 1 == ingress->size();
    if (last && !catch_all) {
      return invalid("the last ingress rule must match all URLs (no hostname or path)");
    }
    if (!last && catch_all) {
      return invalid(fmt::format(
          "rule #{} matches all URLs, so the rules after it will never be reached", i + 1));
    }
  }
  return std::nullopt;
}

Reply Configuration(const State& state, const FakeTunnel& t) {
  Json config = t.config;
  // Sends the configuration as JSON text inside a string, so clients can be tested against both
  // forms. A tunnel never configured still answers null, not the string "null".
  if (state.config_as_string && !t.config.is_null()) config = t.config.dump();
  return Ok({{"account_id", t.account_id},
             {"tunnel_id", t.id},
             {"version", t.config_version},
             {"source", "cloudflare"},
             {"created_at", t.created_at},
             {"config", std::move(config)}});
}

Reply OneTunnel(State& state, FakeTunnel& t, const Call& call, const std::string& sub) {
  const std::string& method = call.method();
  if (sub.empty()) {
    // A deleted tunnel can still be read by GET, with its deleted_at filled in. The check after it
    // turns away other methods with 404, so they never reach the 405 below.
    if (method == "GET") return Ok(TunnelJson(t));
    if (!t.deleted_at.empty()) return TunnelNotFound();
    if (method == "PATCH") {
      const auto& body = call.body;
      if (body.is_discarded() || !body.is_object()) return MalformedJson();
      // A PATCH without a name changes nothing and still answers 200 with the tunnel.
      if (auto name = body.find("name"); name != body.end()) {
        if (!name->is_string() || name->get<std::string>().empty()) {
          return Refuse(400, 1001, "tunnel name must not be empty");
        }
        if (NameTaken(state, t.account_id, *name, t.id)) {
          return Refuse(409, 1013, "You already have a tunnel with this name");
        }
        t.name = name->get<std::string>();
      }
      return Ok(TunnelJson(t));
    }
    if (method == "DELETE") {
      // Pending connections do not block deletion. With an active one, the request needs
      // cascade=true.
      if (ActiveConns(t) > 0 && call.request.Param("cascade") != "true") {
        return Refuse(400, 1022, "Cannot delete a tunnel that has active connections");
      }
      // The entry stays in state.tunnels, marked by deleted_at, which is how the list can still
      // show it. Clearing the connectors brings the active count to zero.
      t.connectors.clear();
      t.deleted_at = Now();
      return Ok(TunnelJson(t));
    }
    return MethodNotAllowed();
  }
  // Below a deleted tunnel nothing is readable, not even by GET.
  if (!t.deleted_at.empty()) return TunnelNotFound();
  if (sub == "token") {
    if (method != "GET") return MethodNotAllowed();
    return Ok(t.token);
  }
  if (sub == "connections") {
    if (method == "DELETE") {
      // Drops the connectors but keeps the tunnel, which then reads "down" or "inactive" depending
      // on ever_connected, unless a status is set explicitly.
      t.connectors.clear();
      return Ok(nullptr);
    }
    if (method != "GET") return MethodNotAllowed();
    Json clients = Json::array();
    for (const auto& c : t.connectors) clients.push_back(ConnectorJson(c));
    return Ok(std::move(clients));
  }
  if (sub == "configurations") {
    if (method == "GET") return Configuration(state, t);
    if (method != "PUT") return MethodNotAllowed();
    // Checked before anything is written, so a refused PUT leaves both configuration and version
    // as they were. It also guarantees the "config" key, which operator[] on a const object
    // requires.
    if (auto refusal = CheckIngress(call.body)) return *refusal;
    // Replaces the stored configuration whole; nothing of the old one is merged in.
    t.config = call.body["config"];
    ++t.config_version;
    return Configuration(state, t);
  }
  return TunnelNotFound();
}

}  // namespace

Json TunnelJson(const FakeTunnel& t) {
  Json connections = Json::array();
  for (const auto& c : t.connectors) {
    for (const auto& conn : c.conns) connections.push_back(ConnJson(c, conn));
  }
  const bool active = ActiveConns(t) > 0;
  return {{"id", t.id},
          {"account_tag", t.account_id},
          {"name", t.name},
          {"tun_type", "cfd_tunnel"},
          {"status", StatusOf(t)},
          {"remote_config", t.config_src == "cloudflare"},
          {"config_src", t.config_src},
          {"created_at", t.created_at},
          {"deleted_at", t.deleted_at.empty() ? Json() : Json(t.deleted_at)},
          {"conns_active_at", active ? Json(t.created_at) : Json()},
          {"conns_inactive_at", active ? Json() : Json(t.created_at)},
          {"connections", std::move(connections)},
          {"metadata", Json::object()}};
}

std::optional<Reply> RouteTunnels(State& state, const Call& call) {
  const auto& s = call.segments;
  // nullopt passes the request on to other route groups, while a Reply ends the routing. The
  // longest accepted form has five segments, such as accounts/<id>/cfd_tunnel/<id>/token.
  if (s.size() < 3 || s.size() > 5 || s[0] != "accounts" || s[2] != "cfd_tunnel") {
    return std::nullopt;
  }
  const std::string& account = s[1];
  // Access to the account is checked before the tunnel lookup, so a token without access learns
  // nothing about which tunnel ids exist.
  if (!state.Sees(call.grant, account)) return AuthenticationError();
  if (s.size() == 3) {
    if (call.method() == "GET") return ListTunnels(state, account, call);
    if (call.method() == "POST") return CreateTunnel(state, account, call);
    return MethodNotAllowed();
  }
  FakeTunnel* tunnel = state.FindTunnel(s[3]);
  // FindTunnel searches across accounts, so the owner has to be compared with the account in the
  // path.
  if (tunnel == nullptr || tunnel->account_id != account) return TunnelNotFound();
  return OneTunnel(state, *tunnel, call, s.size() == 5 ? s[4] : "");
}

}  // namespace qv::fake
