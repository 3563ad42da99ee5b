#include "api/cloud_alert_endpoints.h"

#include "api/error_status.h"
#include "api/routes.h"
#include "http/json_tree_answer.h"
#include "publish/cloud_alerts.h"

namespace qv::api {

namespace {

OrderedJson TunnelsJson(const std::vector<publish::CloudAlertTunnel>& tunnels) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : tunnels)
    list.push_back(http::SortedObject({{"id", t.id}, {"name", t.name}}));
  return list;
}

OrderedJson ViewJson(const publish::CloudAlertView& v) {
  return http::SortedObject({{"configured", v.configured},
                             {"policy_id", v.policy_id},
                             {"name", v.name},
                             {"enabled", v.enabled},
                             {"emails", v.emails},
                             {"webhook_id", v.webhook_id},
                             {"webhook_name", v.webhook_name},
                             {"webhook_type", v.webhook_type},
                             {"webhook_url", v.webhook_url},
                             {"tunnels", TunnelsJson(v.tunnels)},
                             {"panel_tunnels", TunnelsJson(v.panel_tunnels)},
                             {"stale", v.stale},
                             {"drift", v.drift},
                             {"updated_at", v.updated_at}});
}

}  // namespace

void CloudAlertEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/alerts/cloudflare", this, &CloudAlertEndpoints::Show);
  routes.LoggedIn("PUT", "/api/alerts/cloudflare", this, &CloudAlertEndpoints::Put);
  routes.LoggedIn("DELETE", "/api/alerts/cloudflare", this, &CloudAlertEndpoints::Delete);
}

void CloudAlertEndpoints::Show(http::Request&, http::Response& res) {
  auto view = alerts_.Show();
  if (!view) return WriteError(res, view.error(), 400);
  http::WriteJSON(res, 200, ViewJson(*view));
}

void CloudAlertEndpoints::Put(http::Request& req, http::Response& res) {
  publish::CloudAlertInput input;
  std::optional<bool> enabled;
  if (!http::DecodeJSON(req, {{"emails", &input.emails},
                              {"webhook_url", &input.webhook_url},
                              {"webhook_secret", &input.webhook_secret},
                              {"enabled", &enabled}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  input.enabled = enabled.value_or(true);
  // Checked whole before anything is written here or at Cloudflare.
  auto checked = publish::CheckCloudAlertInput(input);
  if (!checked) return WriteError(res, checked.error(), 400);
  auto saved = alerts_.Save(*checked);
  if (!saved) return WriteError(res, saved.error(), 400);
  http::WriteJSON(res, 200, ViewJson(*saved));
}

void CloudAlertEndpoints::Delete(http::Request&, http::Response& res) {
  if (auto removed = alerts_.Remove(); !removed) return WriteError(res, removed.error(), 400);
  http::WriteJSON(res, 200, Json{{"ok", true}});
}

}  // namespace qv::api
