/*
 * Serves the Docker discovery's settings and live status, and applies changes to them. A PUT
 * merges the fields present in its body into the stored settings, saves them and then reconfigures
 * the discovery. Both handlers end in Answer, which reads the store afresh, so a PUT replies with
 * what was stored rather than with what was sent.
 */
#include "api/docker_endpoints.h"

#include <optional>

#include "api/routes.h"
#include "core/messages.h"
#include "core/text.h"
#include "docker/discovery.h"
#include "docker/unix_http.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

// An absolute path a unix socket address can hold, without control characters.
bool ValidSocketPath(std::string_view path) {
  // An empty path fails the first test, and the size is counted in bytes, not characters.
  if (!path.starts_with('/') || path.size() > docker::kMaxSocketPath) return false;
  // Bytes are read as unsigned so that those of a UTF-8 name, 0x80 and above, don't compare as
  // negative and fail the lower bound.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

JsonObject StatusView(const docker::DiscoveryStatus& s) {
  JsonObject view = JsonObject::InAddedOrder();
  view.Add("state", s.state).Add("error", s.error).Add("connected_at", s.connected_at);
  // An empty time means no event yet, shown as null rather than as an object of empty strings.
  if (s.last_event_at.empty()) {
    view.AddNull("last_event");
  } else {
    view.Add("last_event", JsonObject::InAddedOrder()
                               .Add("at", s.last_event_at)
                               .Add("action", s.last_event_action)
                               .Add("container", s.last_event_container));
  }
  JsonArray problems;
  for (const auto& p : s.problems) {
    problems.Add(JsonObject::InAddedOrder()
                     .Add("container", p.container)
                     .Add("container_id", p.container_id)
                     .Add("hostname", p.hostname)
                     .Add("problem", p.text)
                     .Add("at", p.at));
  }
  view.Add("problems", std::move(problems)).Add("published", s.published);
  return view;
}

}  // namespace

void DockerEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/docker", this, &DockerEndpoints::Show);
  routes.LoggedIn("PUT", "/api/docker", this, &DockerEndpoints::Save);
}

void DockerEndpoints::Show(http::Request&, http::Response& res) { Answer(res); }

// Absent fields keep their stored values: {"enabled": false} changes the switch alone. Changes
// gather in a local copy until every check has passed, so a 400 leaves the store untouched.
void DockerEndpoints::Save(http::Request& req, http::Response& res) {
  std::optional<bool> enabled;
  std::optional<std::string> socket_path, on_stop;
  if (!http::DecodeJSON(
          req, {{"enabled", &enabled}, {"socket_path", &socket_path}, {"on_stop", &on_stop}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  auto settings = store_.GetDockerSettings();
  if (!settings) return http::WriteErr(res, 500, msg::kDockerSettingsFailed);
  if (enabled) settings->enabled = *enabled;
  if (socket_path) {
    const std::string path = TrimSpace(*socket_path);
    if (!ValidSocketPath(path)) return http::WriteErr(res, 400, msg::kDockerSocketPathInvalid);
    settings->socket_path = path;
  }
  if (on_stop) {
    if (*on_stop != "delete" && *on_stop != "disable") {
      return http::WriteErr(res, 400, msg::kDockerOnStopInvalid);
    }
    settings->on_stop = *on_stop;
  }
  if (!store_.SetDockerSettings(*settings)) {
    return http::WriteErr(res, 500, msg::kDockerSettingsFailed);
  }
  // Must follow the write: the call is handed no settings, and a failed save must not restart the
  // discovery.
  discovery_.Reconfigure();
  Answer(res);
}

void DockerEndpoints::Answer(http::Response& res) {
  auto settings = store_.GetDockerSettings();
  if (!settings) return http::WriteErr(res, 500, msg::kDockerSettingsFailed);
  JsonObject answer = JsonObject::InAddedOrder();
  answer.Add("enabled", settings->enabled)
      .Add("socket_path", settings->socket_path)
      .Add("on_stop", settings->on_stop)
      .Add("status", StatusView(discovery_.Status()));
  http::WriteJSON(res, 200, std::move(answer));
}

}  // namespace qv::api
