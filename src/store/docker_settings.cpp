/*
 * Keeps the Docker settings as one JSON object under a single key. Saving writes the whole object,
 * and loading lays the members it can read over a default DockerSettings, so a partial document
 * still gives usable settings.
 */
#include <string_view>

#include "core/json.h"
#include "store/store.h"

namespace qv::store {

namespace {

constexpr std::string_view kDockerKey = "docker";

}  // namespace

Result<DockerSettings> Store::GetDockerSettings() {
  DockerSettings settings;
  auto doc = GetKV(kDockerKey);
  // Only a key that was never saved yields the defaults; another read error is returned, so a
  // failing database is not mistaken for an unconfigured one.
  if (!doc && doc.error().Is(ErrorKind::kNotFound)) return settings;
  if (!doc) return std::unexpected(doc.error());
  Json j = Json::parse(*doc, nullptr, false);
  if (!j.is_object()) return Fail("decode docker: invalid JSON");
  // A member missing or of another type keeps its default.
  if (auto it = j.find("enabled"); it != j.end() && it->is_boolean()) settings.enabled = *it;
  if (auto it = j.find("socket_path"); it != j.end() && it->is_string()) {
    settings.socket_path = *it;
  }
  if (auto it = j.find("on_stop"); it != j.end() && it->is_string()) settings.on_stop = *it;
  return settings;
}

Status Store::SetDockerSettings(const DockerSettings& settings) {
  const OrderedJson j = {{"enabled", settings.enabled},
                         {"socket_path", settings.socket_path},
                         {"on_stop", settings.on_stop}};
  return SetKV(kDockerKey, EncodeJson(j));
}

}  // namespace qv::store
