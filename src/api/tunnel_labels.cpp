/*
 * Turns a few flags into the console's wording and keeps no state; each function is a chain of
 * early returns, so the order of the tests decides which text wins.
 */
#include "api/tunnel_labels.h"

#include <fmt/core.h>

#include "core/messages.h"

namespace qv::api {

std::string CFStatusLabel(std::string_view status, bool online) {
  if (online) {
    if (status == "healthy") return msg::kConnectorOnlineHealthy;
    if (status == "degraded") return msg::kConnectorOnlineDegraded;
    return msg::kConnectorOnline;
  }
  if (status.empty() || status == "down" || status == "inactive") return msg::kConnectorOffline;
  return fmt::format(msg::kConnectorOfflineStatus, status);
}

std::string CFStateNote(bool running, std::string_view managed_by, bool online) {
  // Comes before the managed_by test, so an external process that Cloudflare does not see online
  // gets the pending note, not the recognized one.
  if (running && !online) return msg::kLocalRunningCloudPending;
  if (running && managed_by == "external") {
    return msg::kLocalExternalRecognized;
  }
  if (running) return msg::kLocalRunningCloudOnline;
  if (online) return msg::kLocalStoppedCloudOnline;
  return msg::kLocalStoppedCloudOffline;
}

std::string LocalRunningLabel(bool running, std::string_view managed_by) {
  if (!running) return msg::kLocalStopped;
  if (managed_by == "external") return msg::kLocalRunningExternal;
  return msg::kLocalRunning;
}

}  // namespace qv::api
