#include "api/connector_endpoints.h"

#include <fmt/core.h>

#include <map>
#include <thread>

#include "api/local_connector.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "api/tunnel_labels.h"
#include "api/tunnel_snapshot.h"
#include "cf/client.h"
#include "connector/manager.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_tree_answer.h"
#include "store/record_json.h"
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
    if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':')
      return "";
    colon = close + 1;
  } else {
    colon = listen.find(':');
    if (colon == std::string_view::npos || listen.find(':', colon + 1) != std::string_view::npos)
      return "";
  }
  return std::string(listen.substr(colon + 1));
}

OrderedJson RemoteTunnelJson(const cf::Tunnel& t) {
  OrderedJson connections = OrderedJson::array();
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

// The status view of GET /api/tunnel.
OrderedJson ConnectorView(store::Store& store, connector::Manager& connector,
                          const std::string& listen) {
  const connector::ConnectorStatus local = connector.Status();
  auto settings = store.GetSettings();
  const std::string managed_by = local.running ? local.managed_by : "";
  OrderedJson view = {
      {"agent", connector::ToJson(local)},
      {"listen_addr", listen},
      {"panel_port", PortOf(listen)},
      {"tunnel_autostart", settings && settings->tunnel_autostart},
      {"local_state",
       {{"label", LocalRunningLabel(local.running, managed_by)},
        {"managed_by", managed_by},
        {"running", local.running}}},
  };
  auto snap = ReadTunnelSnapshot(store);
  if (!snap) {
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
  std::this_thread::sleep_for(wait);
  OrderedJson view = ConnectorView(store_, connector_, listen_);
  view["ok"] = true;
  view["message"] = message;
  http::WriteJSON(res, 200, SortKeys(view));
}

void ConnectorEndpoints::Install(http::Request&, http::Response& res) {
  auto token = local_.EnsureToken();
  if (!token) return http::WriteErr(res, 400, token.error().text());
  const auto before = connector_.AlreadyRunning();
  auto ran = connector_.InstallAndRun(*token);
  if (!ran.result) return http::WriteErr(res, 400, ran.result.error().text());
  local_.SetAutostart(true);
  std::string message = msg::kConnectorStarted;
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
