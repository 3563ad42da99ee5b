/*
 * Shows and controls the connector on this machine, joining its local process state with what
 * Cloudflare reports for the tunnel. ConnectorView builds that joined view, and Show answers it
 * directly. Install and Start first obtain a token, note whether a connector is already running,
 * start it and then record autostart. These two and Stop finish in AnswerAction, which waits
 * before it reads the view, so the answer describes the state after the change.
 */
#include "api/connector_endpoints.h"

#include <string>
#include <thread>

#include "api/local_connector.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "api/tunnel_labels.h"
#include "api/tunnel_snapshot.h"
#include "cf/client.h"
#include "connector/manager.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/record_text.h"
#include "store/store.h"

namespace qv::api {

namespace {

// Cloudflare needs a moment to report a connector that just came or went.
constexpr auto kAfterStart = std::chrono::milliseconds(1500);
constexpr auto kAfterStop = std::chrono::milliseconds(1200);

// The port of a host:port listen address; "" when it does not split.
std::string PortOf(std::string_view listen) {
  size_t colon = std::string_view::npos;
  if (listen.starts_with('[')) {
    const size_t close = listen.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket returns ""
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return "";
    colon = close + 1;
  } else {
    colon = listen.find(':');
    // A second colon without brackets, as in "::1", leaves it unclear where a port would begin, so
    // it counts as not splitting.
    if (colon == std::string_view::npos || listen.find(':', colon + 1) != std::string_view::npos)
      return "";
  }
  return std::string(listen.substr(colon + 1));
}

JsonObject RemoteTunnelJson(const cf::Tunnel& t) {
  JsonArray connections;
  // Each connection is added as JSON that is already encoded; adding it as plain text would quote
  // it as a string.
  for (const auto& c : t.connections) connections.AddEncoded(c);
  JsonObject j = JsonObject::InAddedOrder();
  j.Add("id", t.id)
      .Add("name", t.name)
      .Add("status", t.status)
      .Add("account_tag", t.account_tag)
      .Add("created_at", t.created_at)
      .Add("connections", std::move(connections));
  return j;
}

// The message for a connector that was already running before an install or start.
std::string AlreadyRunningMessage(const connector::RunningConnector& running) {
  const bool external = running.managed_by == "external";
  return FillMessage(
      external ? msg::kConnectorExternalAlreadyRunning : msg::kConnectorAlreadyRunning,
      {std::to_string(running.pid)});
}

// The status view of GET /api/tunnel.
JsonObject ConnectorView(store::Store& store, connector::Manager& connector,
                         const std::string& listen) {
  // Read once, so that "agent", "local_state" and the Cloudflare note below all describe the same
  // moment.
  const connector::ConnectorStatus local = connector.Status();
  // Unreadable settings do not fail the view; "tunnel_autostart" is then false.
  auto settings = store.GetSettings();
  // Blank unless a connector runs, so the labels never name a manager for a stopped process.
  const std::string managed_by = local.running ? local.managed_by : "";
  JsonObject view;
  view.Add("agent", connector::ToJson(local))
      .Add("listen_addr", listen)
      .Add("panel_port", PortOf(listen))
      .Add("tunnel_autostart", settings && settings->tunnel_autostart)
      .Add("local_state", JsonObject()
                              .Add("label", LocalRunningLabel(local.running, managed_by))
                              .Add("managed_by", managed_by)
                              .Add("running", local.running));
  auto snap = ReadTunnelSnapshot(store);
  // Without a snapshot the view still carries the local half. "cf_state" keeps the same keys as in
  // the full view, with the error as its note, but "tunnel", "remote", "token" and the two command
  // hints are left out.
  if (!snap) {
    const std::string& text = snap.error().text();
    view.Add("warning", text)
        .Add("cf_state", JsonObject()
                             .Add("connector_count", 0)
                             .Add("note", text)
                             .Add("online", false)
                             .Add("status", "")
                             .Add("status_label", msg::kTunnelNotConfigured));
    return view;
  }
  // No remote tunnel gives an empty status; TunnelOnline still gets the connector count beside it.
  const std::string status = snap->remote ? snap->remote->status : "";
  const bool online = cf::TunnelOnline(status, snap->connector_count);
  const bool has_token = !snap->token.empty();
  if (snap->record) {
    view.AddEncoded("tunnel", store::RecordText(*snap->record));
  } else {
    view.AddNull("tunnel");
  }
  if (snap->remote) {
    view.Add("remote", RemoteTunnelJson(*snap->remote));
  } else {
    view.AddNull("remote");
  }
  // The hints are filled only when there is a token; otherwise both keys stay present with "".
  view.Add("install_command", has_token ? msg::kConnectorInstallHint : "")
      .Add("docker_command", has_token ? msg::kConnectorDockerHint : "")
      .Add("token", snap->token)
      .Add("cf_state", JsonObject()
                           .Add("connector_count", snap->connector_count)
                           .Add("note", CFStateNote(local.running, managed_by, online))
                           .Add("online", online)
                           .Add("status", status)
                           .Add("status_label", CFStatusLabel(status, online)));
  return view;
}

}  // namespace

void ConnectorEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/tunnel", this, &ConnectorEndpoints::Show);
  routes.LoggedIn("POST", "/api/tunnel/install", this, &ConnectorEndpoints::Install);
  routes.LoggedIn("POST", "/api/tunnel/start", this, &ConnectorEndpoints::Start);
  routes.LoggedIn("POST", "/api/tunnel/stop", this, &ConnectorEndpoints::Stop);
}

void ConnectorEndpoints::Show(http::Request&, http::Response& res) {
  http::WriteJSON(res, 200, ConnectorView(store_, connector_, listen_));
}

void ConnectorEndpoints::AnswerAction(http::Response& res, std::chrono::milliseconds wait,
                                      const std::string& message) {
  // Blocks the handling thread for the whole wait. The view must be built after it, or it would
  // show the state from before Cloudflare noticed the change.
  std::this_thread::sleep_for(wait);
  http::WriteJSON(
      res, 200, ConnectorView(store_, connector_, listen_).Add("ok", true).Add("message", message));
}

void ConnectorEndpoints::Install(http::Request&, http::Response& res) {
  auto token = local_.EnsureToken();
  if (!token) return http::WriteErr(res, 400, token.error().text());
  // Must be asked before InstallAndRun: afterwards the connector just started could itself be
  // taken for one that was already running.
  const auto before = connector_.AlreadyRunning();
  auto ran = connector_.InstallAndRun(*token);
  if (!ran.result) return http::WriteErr(res, 400, ran.result.error().text());
  // Reached only when the run succeeded; a failed install returns above and leaves the autostart
  // setting as it was.
  local_.SetAutostart(true);
  std::string message = msg::kConnectorStarted;
  // An earlier connector decides the message first; the source of the program matters only when
  // none was running, and a source other than "system" or "local" keeps the general text.
  if (before) {
    message = AlreadyRunningMessage(*before);
  } else if (ran.status.source == "system") {
    message = msg::kConnectorStartedSystem;
  } else if (ran.status.source == "local") {
    message = msg::kConnectorStartedLocal;
  }
  AnswerAction(res, kAfterStart, message);
}

void ConnectorEndpoints::Start(http::Request&, http::Response& res) {
  auto token = local_.EnsureToken();
  if (!token) return http::WriteErr(res, 400, token.error().text());
  // Taken before Start for the same reason as in Install; it only chooses the message and does not
  // prevent the call.
  const auto before = connector_.AlreadyRunning();
  if (auto started = connector_.Start(*token); !started) {
    return http::WriteErr(res, 400, started.error().text());
  }
  local_.SetAutostart(true);
  AnswerAction(res, kAfterStart, before ? AlreadyRunningMessage(*before) : msg::kConnectorStarted);
}

void ConnectorEndpoints::Stop(http::Request&, http::Response& res) {
  (void)connector_.Stop();
  local_.SetAutostart(false);
  AnswerAction(res, kAfterStop, msg::kConnectorStopped);
}

}  // namespace qv::api
