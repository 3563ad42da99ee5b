/*
 * Reports whether the panel is published under a hostname, and switches that on or off. Switching
 * on validates the request, publishes a mapping to the panel's own port, tries to remove other
 * remote-panel mappings and then saves the settings; switching off tries to remove all such
 * mappings and clears the flag. Both directions hold the lock shared with imports until they
 * return.
 */
#include "api/remote_panel_endpoints.h"

#include "api/cloud_import.h"
#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "store/record_text.h"

namespace qv::api {

namespace {

constexpr char kDefaultPanelPort[] = "8787";

// The port of a "host:port" listen address ("[v6]:port" included); the default port
// when the address does not split or names no port.
std::string PanelPort(std::string_view listen) {
  // Splitting at the last colon keeps IPv6 groups in the host: "[::1]:9000" gives host "[::1]" and
  // port "9000".
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return kDefaultPanelPort;
  const std::string_view host = listen.substr(0, colon), port = listen.substr(colon + 1);
  const bool bracketed = host.starts_with('[');
  // A colon or bracket left in an unbracketed host means the address did not split: "::1" leaves
  // host ":" and yields the default, whereas ":9000" has an empty host and yields "9000".
  if (bracketed ? !host.ends_with(']') : host.find_first_of("[]:") != std::string_view::npos) {
    return kDefaultPanelPort;
  }
  return port.empty() ? kDefaultPanelPort : std::string(port);
}

std::string PanelURL(const std::string& hostname) {
  return hostname.empty() ? "" : "https://" + hostname;
}

}  // namespace

void RemotePanelEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/remote-panel", this, &RemotePanelEndpoints::Show);
  routes.LoggedIn("PUT", "/api/remote-panel", this, &RemotePanelEndpoints::Switch);
  routes.LoggedIn("POST", "/api/remote-panel", this, &RemotePanelEndpoints::Switch);
}

void RemotePanelEndpoints::Show(http::Request&, http::Response& res) {
  auto settings = store_.GetSettings();
  if (!settings) return WriteError(res, settings.error());
  // A failed lookup is not an error here: the mapping field becomes null, whether none exists or
  // the store could not read it.
  auto mapping = store_.GetPanelRemoteMapping();
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("enabled", settings->remote_panel_enabled)
                      .Add("hostname", settings->remote_panel_hostname)
                      .AddEncoded("mapping", mapping ? store::RecordText(*mapping) : "null")
                      .Add("url", PanelURL(settings->remote_panel_hostname)));
}

void RemotePanelEndpoints::Switch(http::Request& req, http::Response& res) {
  bool enabled = false;
  std::string hostname;
  int64_t domain_id = 0;
  if (!http::DecodeJSON(
          req, {{"enabled", &enabled}, {"hostname", &hostname}, {"domain_id", &domain_id}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Normalised before the empty check, the lookup and the saving, so that they all work on one
  // spelling.
  hostname = publish::NormaliseHostname(hostname);
  // One switch or import at a time, so the one remote-panel mapping and the setting
  // that names its hostname change together.
  auto lock = import_.Exclusive();
  if (!enabled) {
    UnpublishOthers(0);  // failures ignored: the flag goes off regardless
    (void)store_.UpdateSettings([](store::Settings& s) {
      // The saved hostname stays, so Show still returns it and its URL while enabled is false.
      s.remote_panel_enabled = false;
      return Status{};
    });
    return http::WriteJSON(res, 200, JsonObject().Add("ok", true).Add("enabled", false));
  }

  if (hostname.empty()) return http::WriteErr(res, 400, msg::kRemotePanelHostnameRequired);
  auto bound = publisher_.RequireBoundDomain(domain_id, hostname);
  if (!bound) return WriteError(res, bound.error(), 400);
  // A hostname held by the remote panel itself is no conflict, which lets a switch be repeated for
  // the same name.
  if (auto taken = store_.GetMappingByHostname(hostname);
      taken && taken->kind != store::kKindPanelRemote) {
    return http::WriteErr(res, 409, FillMessage(msg::kRemotePanelHostnameTaken, {hostname}));
  }
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user || user->must_change_password) {
    return http::WriteErr(res, 400, msg::kRemotePanelDefaultPassword);
  }

  store::Mapping m;
  m.hostname = hostname;
  m.service = "http://127.0.0.1:" + PanelPort(listen_);
  m.enabled = true;
  m.proxied = true;
  m.domain_id = *bound;
  // Keeps the tunnel of the earlier remote-panel mapping; it must be read before UnpublishOthers
  // removes that mapping.
  if (auto previous = store_.GetPanelRemoteMapping()) m.tunnel_id = previous->tunnel_id;
  m.kind = store::kKindPanelRemote;
  auto stored = publisher_.Update(std::move(m));
  if (!stored) return WriteError(res, stored.error(), 400);
  // Only now is an earlier hostname taken down: a failed switch leaves it working.
  UnpublishOthers(stored->id);
  (void)store_.UpdateSettings([&](store::Settings& s) {
    s.remote_panel_enabled = true;
    s.remote_panel_hostname = hostname;
    return Status{};
  });
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("ok", true)
                      .Add("enabled", true)
                      .Add("url", PanelURL(hostname))
                      .AddEncoded("mapping", store::RecordText(*stored))
                      .Add("note", msg::kRemotePanelConnectorNote));
}

void RemotePanelEndpoints::UnpublishOthers(int64_t keep_id) {
  auto mappings = store_.ListMappings();
  if (!mappings) return;
  for (const auto& m : *mappings) {
    // Deleting does not disturb the loop, which walks the list fetched above; one failed deletion
    // does not stop the rest.
    if (m.kind == store::kKindPanelRemote && m.id != keep_id) (void)publisher_.Delete(m);
  }
}

}  // namespace qv::api
