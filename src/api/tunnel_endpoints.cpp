/*
 * Serves the account's tunnels by combining live answers from Cloudflare with rows in the store.
 * Listing, renaming and deleting all answer with the same view, which first refreshes the store
 * from Cloudflare and then asks for each tunnel's state. That view tolerates failures and shows
 * what it could read, whereas the steps that decide whether a change may go ahead stop at the
 * first error. Ids from the path are checked for their shape before they are used in any call.
 */
#include "api/tunnel_endpoints.h"

#include <map>
#include <set>

#include "api/cloud_import.h"
#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "api/tunnel_labels.h"
#include "cf/ids.h"
#include "connector/connector_id.h"
#include "connector/manager.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "publish/publisher.h"

namespace qv::api {

namespace {

constexpr size_t kMaxTunnelName = 100;  // code points

// Adds or updates the store's rows from the account's tunnels; never removes one.
Status RefreshTunnelsFromCloud(store::Store& store) {
  // Fails only when there is no client or the account's tunnels cannot be listed; in both cases
  // the store is left untouched.
  auto client = publish::CloudflareClient(store);
  if (!client) return std::unexpected(client.error());
  auto tunnels = client->ListTunnels();
  if (!tunnels) return std::unexpected(tunnels.error());
  // Store failures are ignored: the next refresh tries again.
  for (const auto& t : *tunnels) (void)SaveCloudTunnel(store, *client, t);
  return {};
}

// The refreshed tunnel list with each tunnel's state on Cloudflare; never fails.
JsonObject TunnelsView(store::Store& store) {
  (void)RefreshTunnelsFromCloud(store);  // without Cloudflare the list shows the store as it is
  std::string local_id;
  // If the settings cannot be read the id stays empty, and then no tunnel is marked as local.
  if (auto settings = store.GetSettings()) local_id = settings->default_tunnel_id;
  auto tunnels = store.ListTunnels();
  std::map<std::string, int64_t> mapping_counts;
  if (auto mappings = store.ListMappings()) {
    for (const auto& m : *mappings) {
      if (!m.tunnel_id.empty()) ++mapping_counts[m.tunnel_id];
    }
  }
  auto client = publish::CloudflareClient(store);
  JsonArray list;
  size_t count = 0;
  // An unreadable list is treated as empty, so the view keeps its usual keys. The conditional
  // yields a temporary vector, which the loop keeps alive until it ends.
  for (const auto& t : tunnels ? *tunnels : std::vector<store::Tunnel>{}) {
    std::string status;
    int connectors = 0;
    // Up to two requests go out per tunnel, one after the other, so three tunnels can take six.
    // Where one fails, the status stays empty or the connector count stays 0.
    if (client) {
      if (auto remote = client->GetTunnel(t.id)) status = remote->status;
      if (auto conns = client->ListTunnelConnections(t.id)) {
        connectors = cf::CountActiveConnections(*conns);
      }
    }
    const bool online = cf::TunnelOnline(status, connectors);
    // Looking up mapping_counts with [] gives 0 for a tunnel that no mapping uses.
    list.Add(JsonObject()
                 .Add("id", t.id)
                 .Add("name", t.name)
                 .Add("created_at", t.created_at)
                 .Add("is_local", !local_id.empty() && local_id == t.id)
                 .Add("mapping_count", mapping_counts[t.id])
                 .Add("online", online)
                 .Add("connector_count", connectors)
                 .Add("status", status)
                 .Add("status_label", CFStatusLabel(status, online)));
    ++count;
  }
  JsonObject view;
  view.Add("tunnels", std::move(list))
      .Add("local_tunnel_id", local_id)
      .Add("multi", count >= 2)
      .Add("count", count);
  return view;
}

// The path's {id} when it has the shape of a tunnel id; nullopt after answering 400.
std::optional<std::string> TunnelIDFromPath(const http::Request& req, http::Response& res) {
  // Only the shape of a tunnel id goes on: the id becomes part of Cloudflare paths.
  const std::string_view id = req.PathParam("id");
  // On nullopt the response has already been written, so a caller must return without answering
  // again.
  if (cf::IsTunnelID(id)) return std::string(id);
  http::WriteErr(res, 400, cf::kBadTunnelID);
  return std::nullopt;
}

}  // namespace

void TunnelEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/tunnels", this, &TunnelEndpoints::List);
  routes.LoggedIn("PUT", "/api/tunnels/{id}", this, &TunnelEndpoints::Rename);
  routes.LoggedIn("PATCH", "/api/tunnels/{id}", this, &TunnelEndpoints::Rename);
  routes.LoggedIn("DELETE", "/api/tunnels/{id}", this, &TunnelEndpoints::Delete);
  routes.LoggedIn("GET", "/api/tunnels/{id}/connectors", this, &TunnelEndpoints::Connectors);
}

void TunnelEndpoints::List(http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, TunnelsView(store_));
}

void TunnelEndpoints::Rename(http::Request& req, http::Response& res) {
  const auto found = TunnelIDFromPath(req, res);
  if (!found) return;
  const std::string& id = *found;
  std::string name;
  if (!http::DecodeJSON(req, {{"name", &name}}))
    return http::WriteErr(res, 400, http::kInvalidRequest);
  name = TrimSpace(name);
  if (name.empty()) return http::WriteErr(res, 400, msg::kTunnelNameRequired);
  if (CodePoints(name) > kMaxTunnelName) return http::WriteErr(res, 400, msg::kTunnelNameTooLong);
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  auto renamed = client->UpdateTunnelName(id, name);
  if (!renamed) return WriteError(res, renamed.error(), 400);
  // The name Cloudflare reports back takes precedence over the one requested, and is what the
  // store and the answer receive.
  const std::string new_name = renamed->name.empty() ? name : renamed->name;

  // Starts with an empty token and creation time; both are copied from the stored row when there
  // is one, so that a rename does not save blanks over them.
  store::Tunnel tunnel{id, new_name, "", ""};
  if (auto stored = store_.GetTunnel(id)) {
    tunnel.token = stored->token;
    tunnel.created_at = stored->created_at;
  }
  // Cloudflare is asked for the token only when the store has none. A failure leaves it empty and
  // does not undo the rename, which has already happened.
  if (tunnel.token.empty()) {
    if (auto token = client->GetTunnelToken(id)) tunnel.token = *token;
  }
  (void)store_.SaveTunnel(tunnel);  // a new row gets the current time as creation time
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("ok", true)
                      .Add("id", id)
                      .Add("name", new_name)
                      .Add("view", TunnelsView(store_)));
}

void TunnelEndpoints::Delete(http::Request& req, http::Response& res) {
  const auto found = TunnelIDFromPath(req, res);
  if (!found) return;
  const std::string& id = *found;
  auto settings = store_.GetSettings();
  // Unlike in the view, unreadable settings stop the request here: without them it is unknown
  // whether this is the tunnel in local use.
  if (!settings) return WriteError(res, settings.error());
  if (!settings->default_tunnel_id.empty() && settings->default_tunnel_id == id) {
    return http::WriteErr(res, 400, msg::kTunnelInLocalUse);
  }
  auto mappings = store_.ListMappingsByTunnel(id);
  if (!mappings) return WriteError(res, mappings.error());
  // Mappings first: a tunnel never disappears while hostnames still point at it.
  for (const auto& m : *mappings) {
    // Mappings removed before a failure stay removed. If the second of three fails, the first is
    // gone while the tunnel and the other two remain, and the answer names the hostname that
    // failed.
    if (auto removed = publisher_.Delete(m); !removed) {
      return http::WriteErr(
          res, 400,
          FillMessage(msg::kTunnelMappingCleanupFailed, {m.hostname, removed.error().text()}));
    }
  }
  // This runs before the view is built. Should the tunnel still exist on Cloudflare, the view's
  // refresh adds its row to the store again.
  if (auto client = publish::CloudflareClient(store_))
    (void)client->DeleteTunnel(id);  // the listing shows leftovers
  (void)store_.DeleteTunnel(id);
  // The callback is optional, and it runs even when one of the two deletions above did not
  // succeed.
  if (on_deleted_) on_deleted_();
  http::WriteJSON(res, 200,
                  JsonObject().Add("ok", true).Add("deleted", id).Add("view", TunnelsView(store_)));
}

void TunnelEndpoints::Connectors(http::Request& req, http::Response& res) {
  const auto id = TunnelIDFromPath(req, res);
  if (!id) return;
  auto client = publish::CloudflareClient(store_);
  if (!client) return WriteError(res, client.error(), 400);
  auto clients = client->ListTunnelConnections(*id);
  if (!clients) return WriteError(res, clients.error());
  // Compared below with the lower-cased connector id, so it has to be lower case itself. When it
  // is empty no connector is marked as this machine.
  const std::string local = connector::LoggedConnectorID(connector_.logFile());
  JsonArray list;
  for (const cf::TunnelClient& c : *clients) {
    // Sets drop repeats and sort the values, so the lists come out in a steady order.
    std::set<std::string> colos, origins;
    int active = 0;
    for (const auto& conn : c.conns) {
      // A connection waiting to reconnect adds neither to the count nor to the places and
      // addresses. Four connections in fra, fra, ams and a pending lhr give 3 connections and the
      // colos ams and fra.
      if (conn.is_pending_reconnect) continue;
      ++active;
      if (!conn.colo_name.empty()) colos.insert(conn.colo_name);
      if (!conn.origin_ip.empty()) origins.insert(conn.origin_ip);
    }
    list.Add(JsonObject()
                 .Add("id", c.id)
                 .Add("version", c.version)
                 .Add("arch", c.arch)
                 .Add("run_at", c.run_at)
                 .Add("connections", active)
                 .Add("colos", std::vector<std::string>(colos.begin(), colos.end()))
                 .Add("origin_ips", std::vector<std::string>(origins.begin(), origins.end()))
                 .Add("this_machine", !local.empty() && ToLower(c.id) == local));
  }
  http::WriteJSON(res, 200, JsonObject().Add("tunnel_id", *id).Add("connectors", std::move(list)));
}

}  // namespace qv::api
