/*
 * Reads what is known about the default tunnel from the store and Cloudflare, and uses it to bring
 * the local connector up. ReadTunnelSnapshot gathers the record, remote state and token;
 * EnsureToken turns that into a usable token, creating the tunnel if needed; EnsureReady hands the
 * token to the connector manager. The auto-start flag in the settings links runs: a successful
 * EnsureReady sets it, and MaybeAutostart acts on it at the next start.
 */
#include "api/local_connector.h"

#include <algorithm>

#include "api/tunnel_snapshot.h"
#include "cf/client.h"
#include "connector/manager.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::api {

// Having no default tunnel, or one whose record is gone, is not an error: the snapshot comes back
// empty. Only a missing client or a failed store read fails the call; the Cloudflare queries below
// are optional and leave their fields unset when they fail.
Result<TunnelSnapshot> ReadTunnelSnapshot(store::Store& store) {
  auto client = publish::CloudflareClient(store);
  if (!client) return std::unexpected(client.error());
  TunnelSnapshot snap;
  auto settings = store.GetSettings();
  if (!settings) return std::unexpected(settings.error());
  if (settings->default_tunnel_id.empty()) return snap;
  auto record = store.GetTunnel(settings->default_tunnel_id);
  if (!record) {
    if (record.error().Is(ErrorKind::kNotFound)) return snap;
    return std::unexpected(record.error());
  }
  snap.record = *record;
  const std::string& id = record->id;

  if (auto remote = client->GetTunnel(id)) {
    snap.remote = *remote;
  } else if (auto listed = client->ListTunnels()) {
    // The list is the second source when the direct query fails; a tunnel absent from it leaves
    // remote unset.
    auto it = std::find_if(listed->begin(), listed->end(), [&](auto& t) { return t.id == id; });
    if (it != listed->end()) snap.remote = *it;
  }
  if (snap.remote) snap.connector_count = static_cast<int>(snap.remote->connections.size());
  if (auto conns = client->ListTunnelConnections(id)) {
    // The active count replaces the one above only when positive. With 4 connections on the remote
    // tunnel and 2 active, the result is 2; with 0 active it stays 4.
    if (int active = cf::CountActiveConnections(*conns); active > 0) snap.connector_count = active;
  }

  snap.token = record->token;
  if (snap.token.empty()) {
    if (auto fetched = client->GetTunnelToken(id); fetched && !fetched->empty()) {
      snap.token = *fetched;
      // The fetched token goes into the record and is saved, so a later read need not ask
      // Cloudflare. A failed save is ignored because the snapshot already carries the token.
      snap.record->token = *fetched;
      (void)store.SaveTunnel(*snap.record);
    }
  }
  return snap;
}

Result<std::string> LocalConnector::EnsureToken() {
  auto snap = ReadTunnelSnapshot(store_);
  if (!snap) return std::unexpected(snap.error());
  if (!snap->token.empty()) return snap->token;
  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  // Reached only when neither the store nor Cloudflare gave a token for the default tunnel.
  auto tunnel = publisher_.EnsureDefaultTunnel(*client);
  if (!tunnel) return Fail(Error::Wrap(msg::kTunnelCreateFailed, tunnel.error()));
  if (tunnel->token.empty()) return Fail(msg::kTunnelTokenUnavailable);
  return tunnel->token;
}

void LocalConnector::SetAutostart(bool on) {
  auto settings = store_.GetSettings();
  if (!settings || settings->tunnel_autostart == on) return;
  (void)store_.UpdateSettings([on](store::Settings& s) {
    s.tunnel_autostart = on;
    return Status{};
  });
}

void LocalConnector::EnsureReady() {
  std::lock_guard lock(ensure_mu_);
  if (connector_.AlreadyRunning()) {
    // A connector found running turns auto-start on as well, just as a fresh start does.
    SetAutostart(true);
    Log("tunnel ensure: already running, skip");
    return;
  }
  auto credential = store_.GetCredential();
  if (!credential || TrimSpace(credential->api_token).empty()) {
    Log("tunnel ensure skipped: no API token yet");
    return;
  }
  auto token = EnsureToken();
  if (!token) {
    Log("tunnel ensure skipped: {}", token.error().text());
    return;
  }
  if (auto ran = connector_.InstallAndRun(*token); !ran.result) {
    Log("tunnel ensure failed: {}", ran.result.error().text());
    return;
  }
  // Set only after InstallAndRun succeeded, so a failed attempt leaves the flag as it was.
  SetAutostart(true);
  Log("tunnel ensure: installed/started OK");
}

void LocalConnector::MaybeAutostart() {
  auto settings = store_.GetSettings();
  if (settings && settings->tunnel_autostart) EnsureReady();
}

void LocalConnector::StartAutostart() {
  // Assigning over a thread that is still running would first wait for it to finish.
  autostart_ = std::jthread([this] { MaybeAutostart(); });
}

}  // namespace qv::api
