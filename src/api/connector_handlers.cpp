// The local connector: its status view, install/start/stop, and the start-up auto-start.
#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <thread>

#include "api/request_parts.h"
#include "api/server.h"
#include "api/tunnel_labels.h"
#include "core/log.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/record_json.h"

namespace qv::api {

namespace {

// Cloudflare needs a moment to report a connector that just came or went.
constexpr auto kAfterStart = std::chrono::milliseconds(1500);
constexpr auto kAfterStop = std::chrono::milliseconds(1200);

// The port of a host:port listen address; "" when it does not split.
std::string PortOf(std::string_view listen) {
  size_t colon = std::string_view::npos;
  // For "[::]:9000" the bracket closes at 3, the colon is at 4 and the port is "9000". A missing
  // bracket, or one with no colon right behind it, gives "".
  if (listen.starts_with('[')) {
    const size_t close = listen.find(']');
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return "";
    colon = close + 1;
  } else {
    colon = listen.find(':');
    // More than one colon without brackets is ambiguous, as in "::1", and gives "" rather than a
    // wrong port. "localhost:" also ends up as "", through the empty rest after its colon.
    if (colon == std::string_view::npos || listen.find(':', colon + 1) != std::string_view::npos)
      return "";
  }
  return std::string(listen.substr(colon + 1));
}

OrderedJson RemoteTunnelJson(const cf::Tunnel& t) {
  OrderedJson connections = OrderedJson::array();
  // The dump and parse convert between the two JSON types, since the answer is built from
  // OrderedJson.
  for (const auto& c : t.connections) connections.push_back(OrderedJson::parse(c.dump()));
  return {{"id", t.id},
          {"name", t.name},
          {"status", t.status},
          {"account_tag", t.account_tag},
          {"created_at", t.created_at},
          {"connections", connections}};
}

// An ad-hoc answer object with its keys in byte order.
OrderedJson SortKeys(const OrderedJson& object) {
  // std::map orders the keys by byte value, and its pointers stay valid because `object` is not
  // changed while the copy is made. Nested objects are copied as they are.
  std::map<std::string, const OrderedJson*> sorted;
  for (const auto& [key, value] : object.items()) sorted[key] = &value;
  OrderedJson out = OrderedJson::object();
  for (const auto& [key, value] : sorted) out[key] = *value;
  return out;
}

// The message for a connector that was already running before an install or start.
std::string AlreadyRunningMessage(const connector::RunningConnector& running) {
  if (running.managed_by == "external") {
    return fmt::format(msg::kConnectorExternalAlreadyRunning, running.pid);
  }
  return fmt::format(msg::kConnectorAlreadyRunning, running.pid);
}

}  // namespace

// Gathers what is known of the default tunnel: the stored record, Cloudflare's view of it, a
// connector count and the token. No default tunnel, or one that the store does not have, gives an
// empty snapshot and not an error, which lets ensureTunnelToken go on to create one. It fails when
// there is no Cloudflare client or the store cannot be read; a failed request to Cloudflare merely
// leaves its part of the snapshot unfilled.
Result<Server::TunnelSnapshot> Server::tunnelSnapshot() {
  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  TunnelSnapshot snap;
  auto settings = store_.GetSettings();
  if (!settings) return std::unexpected(settings.error());
  if (settings->default_tunnel_id.empty()) return snap;
  auto record = store_.GetTunnel(settings->default_tunnel_id);
  if (!record) {
    if (record.error().Is(ErrorKind::kNotFound)) return snap;
    return std::unexpected(record.error());
  }
  snap.record = *record;
  const std::string& id = record->id;

  // Asks for the one tunnel first and searches the whole list only when that fails. If neither
  // finds it, `remote` stays empty and the stored record still counts.
  if (auto remote = client->GetTunnel(id)) {
    snap.remote = *remote;
  } else if (auto listed = client->ListTunnels()) {
    auto it = std::find_if(listed->begin(), listed->end(), [&](auto& t) { return t.id == id; });
    if (it != listed->end()) snap.remote = *it;
  }
  if (snap.remote) snap.connector_count = static_cast<int>(snap.remote->connections.size());
  // The separate connection list overrides the count only with a positive number: with 4
  // connections on the tunnel, 2 active ones give 2, while 0 active ones or a failed request keep
  // 4.
  if (auto conns = client->ListTunnelConnections(id)) {
    if (int active = cf::CountActiveConnections(*conns); active > 0) snap.connector_count = active;
  }

  snap.token = record->token;
  // A token missing from the store is fetched once and saved, so later snapshots need no request
  // for it. The record in the snapshot gets it too, to keep both copies equal. A failed save is
  // ignored because this caller already has the token.
  if (snap.token.empty()) {
    if (auto fetched = client->GetTunnelToken(id); fetched && !fetched->empty()) {
      snap.token = *fetched;
      snap.record->token = *fetched;
      (void)store_.SaveTunnel(*snap.record);
    }
  }
  return snap;
}

// Returns the token that the connector needs, creating or completing the default tunnel through
// the publisher only when the snapshot has none. That is the case with no default tunnel, with a
// record the store lacks, or with a token that could not be fetched.
Result<std::string> Server::ensureTunnelToken() {
  auto snap = tunnelSnapshot();
  if (!snap) return std::unexpected(snap.error());
  if (!snap->token.empty()) return snap->token;
  auto client = publish::CloudflareClient(store_);
  if (!client) return std::unexpected(client.error());
  auto tunnel = publisher_.EnsureDefaultTunnel(*client);
  if (!tunnel) return Fail(Error::Wrap(msg::kTunnelCreateFailed, tunnel.error()));
  // A tunnel without a token cannot start a connector, so this is a failure and callers never get
  // an empty string as success.
  if (tunnel->token.empty()) return Fail(msg::kTunnelTokenUnavailable);
  return tunnel->token;
}

void Server::setTunnelAutostart(bool on) {
  auto settings = store_.GetSettings();
  // Skips the write when nothing would change, and also when the settings cannot be read.
  if (!settings || settings->tunnel_autostart == on) return;
  (void)store_.UpdateSettings([on](store::Settings& s) {
    // Changes this one field on the settings passed in, not on the copy read above, which may be
    // out of date by now.
    s.tunnel_autostart = on;
    return Status{};
  });
}

// Builds the answer for the status request and for the three actions. It is not a pure read:
// tunnelSnapshot asks Cloudflare and may save a fetched token.
OrderedJson Server::tunnelView() {
  const connector::ConnectorStatus local = connector_.Status();
  auto settings = store_.GetSettings();
  const std::string managed_by = local.running ? local.managed_by : "";
  OrderedJson view = {
      {"agent", connector::ToJson(local)},
      {"listen_addr", options_.listen},
      {"panel_port", PortOf(options_.listen)},
      {"tunnel_autostart", settings && settings->tunnel_autostart},
      {"local_state",
       {{"label", LocalRunningLabel(local.running, managed_by)},
        {"managed_by", managed_by},
        {"running", local.running}}},
  };
  auto snap = tunnelSnapshot();
  if (!snap) {
    // The reason appears twice, as the general warning and as the note on the Cloudflare state,
    // and the count falls back to 0. The local state is unaffected.
    const std::string& text = snap.error().text();
    view["warning"] = text;
    view["cf_state"] = {{"connector_count", 0},
                        {"note", text},
                        {"online", false},
                        {"status", ""},
                        {"status_label", msg::kTunnelNotConfigured}};
    return SortKeys(view);
  }
  const std::string status = snap->remote ? snap->remote->status : "";
  const bool online = cf::TunnelOnline(status, snap->connector_count);
  const bool has_token = !snap->token.empty();
  view["tunnel"] = snap->record ? store::ToJson(*snap->record) : OrderedJson(nullptr);
  view["remote"] = snap->remote ? RemoteTunnelJson(*snap->remote) : OrderedJson(nullptr);
  view["install_command"] = has_token ? msg::kConnectorInstallHint : "";
  view["docker_command"] = has_token ? msg::kConnectorDockerHint : "";
  view["token"] = snap->token;
  view["cf_state"] = {{"connector_count", snap->connector_count},
                      {"note", CFStateNote(local.running, managed_by, online)},
                      {"online", online},
                      {"status", status},
                      {"status_label", CFStatusLabel(status, online)}};
  return SortKeys(view);
}

// Brings the connector up without a request behind it, so its outcomes go to the log. The lock
// makes overlapping calls take turns; a second one then finds the connector running and leaves
// early.
void Server::EnsureTunnelReady() {
  std::lock_guard lock(tunnel_mu_);
  if (connector_.AlreadyRunning()) {
    // A connector that already runs also switches autostart on, even if it was started outside the
    // panel.
    setTunnelAutostart(true);
    Log("tunnel ensure: already running, skip");
    return;
  }
  auto credential = store_.GetCredential();
  // Checked before ensureTunnelToken so that a panel not yet set up logs a plain reason and sends
  // nothing to Cloudflare. A token of only spaces counts as none.
  if (!credential || TrimSpace(credential->api_token).empty()) {
    Log("tunnel ensure skipped: no API token yet");
    return;
  }
  auto token = ensureTunnelToken();
  if (!token) {
    Log("tunnel ensure skipped: {}", token.error().text());
    return;
  }
  if (auto ran = connector_.InstallAndRun(*token); !ran.result) {
    Log("tunnel ensure failed: {}", ran.result.error().text());
    return;
  }
  // Set only once the connector runs; the earlier returns after a failure leave the setting alone.
  setTunnelAutostart(true);
  Log("tunnel ensure: installed/started OK");
}

void Server::MaybeAutostartTunnel() {
  auto settings = store_.GetSettings();
  // Settings that cannot be read count as autostart off.
  if (settings && settings->tunnel_autostart) EnsureTunnelReady();
}

void Server::StartTunnelAutostart() {
  // Runs in the background so that start-up does not wait for Cloudflare or an install. A jthread
  // joins when it is destroyed, so whatever the task uses through `this` must live until then.
  autostart_ = std::jthread([this] { MaybeAutostartTunnel(); });
}

void Server::handleTunnel(Request&, Response& res) { http::WriteJSON(res, 200, tunnelView()); }

void Server::answerTunnelAction(Response& res, std::chrono::milliseconds wait,
                                const std::string& message) {
  // Holds the request's thread for the wait; building the view first would report the old
  // connection state.
  std::this_thread::sleep_for(wait);
  OrderedJson view = tunnelView();
  view["ok"] = true;
  view["message"] = message;
  http::WriteJSON(res, 200, SortKeys(view));
}

void Server::handleTunnelInstall(Request&, Response& res) {
  auto token = ensureTunnelToken();
  if (!token) return http::WriteErr(res, 400, token.error().text());
  // Taken before the install, since afterwards a running connector no longer tells whether it was
  // there already.
  const auto before = connector_.AlreadyRunning();
  auto ran = connector_.InstallAndRun(*token);
  if (!ran.result) return http::WriteErr(res, 400, ran.result.error().text());
  setTunnelAutostart(true);
  std::string message = msg::kConnectorStarted;
  if (before) {
    message = AlreadyRunningMessage(*before);
  } else if (ran.status.source == "system") {
    message = msg::kConnectorStartedSystem;
  } else if (ran.status.source == "local") {
    message = msg::kConnectorStartedLocal;
  }
  answerTunnelAction(res, kAfterStart, message);
}

void Server::handleTunnelStart(Request&, Response& res) {
  auto token = ensureTunnelToken();
  if (!token) return http::WriteErr(res, 400, token.error().text());
  const auto before = connector_.AlreadyRunning();
  // On failure the answer goes out at once, with no wait and no change to autostart.
  if (auto started = connector_.Start(*token); !started) {
    return http::WriteErr(res, 400, started.error().text());
  }
  setTunnelAutostart(true);
  answerTunnelAction(res, kAfterStart,
                     before ? AlreadyRunningMessage(*before) : msg::kConnectorStarted);
}

void Server::handleTunnelStop(Request&, Response& res) {
  (void)connector_.Stop();
  // Without this, the next MaybeAutostartTunnel would start the connector again.
  setTunnelAutostart(false);
  answerTunnelAction(res, kAfterStop, msg::kConnectorStopped);
}

}  // namespace qv::api
