/*
 * Answers the cloud alert routes by decoding the request, handing the work to publish::CloudAlerts
 * and turning its result into JSON. Show and Put end in the same ViewJson, so a saved policy comes
 * back in the form a read gives. A handler stops at its first failure and passes 400 to WriteError
 * as the status argument.
 */
#include "api/cloud_alert_endpoints.h"

#include "api/error_status.h"
#include "api/routes.h"
#include "http/json_answer.h"
#include "publish/cloud_alerts.h"

namespace qv::api {

namespace {

JsonArray TunnelsJson(const std::vector<publish::CloudAlertTunnel>& tunnels) {
  // An empty vector stays [] in the answer, not null.
  JsonArray list;
  for (const auto& t : tunnels) list.Add(JsonObject().Add("id", t.id).Add("name", t.name));
  return list;
}

JsonObject ViewJson(const publish::CloudAlertView& v) {
  JsonObject view;
  view.Add("configured", v.configured)
      .Add("policy_id", v.policy_id)
      .Add("name", v.name)
      .Add("enabled", v.enabled)
      .Add("emails", v.emails)
      .Add("webhook_id", v.webhook_id)
      .Add("webhook_name", v.webhook_name)
      .Add("webhook_type", v.webhook_type)
      .Add("webhook_url", v.webhook_url)
      .Add("tunnels", TunnelsJson(v.tunnels))
      .Add("panel_tunnels", TunnelsJson(v.panel_tunnels))
      .Add("stale", v.stale)
      .Add("drift", v.drift)
      .Add("updated_at", v.updated_at);
  return view;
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
  // Optional, so that a body without "enabled" can be told from one that says false.
  std::optional<bool> enabled;
  if (!http::DecodeJSON(req, {{"emails", &input.emails},
                              {"webhook_url", &input.webhook_url},
                              {"webhook_secret", &input.webhook_secret},
                              {"enabled", &enabled}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Left out means on: a body with only "emails" saves an enabled policy, while "enabled": false
  // stays false.
  input.enabled = enabled.value_or(true);
  // Checked whole before anything is written here or at Cloudflare.
  auto checked = publish::CheckCloudAlertInput(input);
  if (!checked) return WriteError(res, checked.error(), 400);
  // Saves what the check returned, not the decoded input, so a refused body never reaches Save.
  auto saved = alerts_.Save(*checked);
  if (!saved) return WriteError(res, saved.error(), 400);
  http::WriteJSON(res, 200, ViewJson(*saved));
}

void CloudAlertEndpoints::Delete(http::Request&, http::Response& res) {
  // `removed` is scoped to the whole if statement, so its error can be read in the failure branch.
  if (auto removed = alerts_.Remove(); !removed) return WriteError(res, removed.error(), 400);
  http::WriteOK(res);
}

}  // namespace qv::api
