// Cloudflare's notification policy for the health of the panel's tunnels: GET, PUT and
// DELETE /api/alerts/cloudflare. What happens at Cloudflare, and in which order, is
// publish::CloudAlerts'.
#pragma once

#include "http/message.h"

namespace qv::publish {
class CloudAlerts;
}

namespace qv::api {

class Routes;

class CloudAlertEndpoints {
 public:
  // Must outlive this.
  explicit CloudAlertEndpoints(publish::CloudAlerts& alerts) : alerts_(alerts) {}
  CloudAlertEndpoints(const CloudAlertEndpoints&) = delete;
  CloudAlertEndpoints& operator=(const CloudAlertEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // {"configured", "policy_id", "name", "enabled", "emails", "webhook_id", "webhook_name",
  // "webhook_type", "webhook_url" (masked), "tunnels", "panel_tunnels" ([{"id", "name"}]),
  // "stale", "drift", "updated_at"}, as Cloudflare has the policy.
  void Show(http::Request& req, http::Response& res);
  // Body {"emails": [...], "webhook_url": "https://…", "webhook_secret": "…",
  // "enabled": true}: creates or changes the policy; answers as Show. "webhook_url" left
  // out (or the masked URL shown) keeps the current destination, "" drops it.
  void Put(http::Request& req, http::Response& res);
  // Removes the policy and the panel's destination; {"ok": true}, also when there was none.
  void Delete(http::Request& req, http::Response& res);

  publish::CloudAlerts& alerts_;
};

}  // namespace qv::api
