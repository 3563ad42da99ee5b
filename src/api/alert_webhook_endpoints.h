// The panel's alert webhooks: GET and POST /api/alerts/webhooks, PUT and DELETE
// /api/alerts/webhooks/{id}, POST /api/alerts/webhooks/{id}/test (one test alert now,
// answered with how it went). The URL is the webhook's key: it is taken as given and
// stored like the Cloudflare token, and every answer shows it masked (alerts/webhook_url.h);
// a change that leaves the URL out or empty keeps the stored one.
#pragma once

#include "http/message.h"

namespace qv::alerts {
class AlertCenter;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class AlertWebhookEndpoints {
 public:
  // Both must outlive this.
  AlertWebhookEndpoints(store::Store& store, alerts::AlertCenter& alerts)
      : store_(store), alerts_(alerts) {}
  AlertWebhookEndpoints(const AlertWebhookEndpoints&) = delete;
  AlertWebhookEndpoints& operator=(const AlertWebhookEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // {"webhooks": [view...], "presets": [...], "events": [...]}; a view is {"id", "name",
  // "preset", "url" (masked), "params", "events", "created_at", "last"} where "last" is
  // {"at", "status", "error", "ok"} or null before the first delivery.
  void List(http::Request& req, http::Response& res);
  // Body {"name", "preset", "url", "params": {...}, "events": [...]}; events default to
  // every kind. Answers the new webhook's view.
  void Create(http::Request& req, http::Response& res);
  // The same body, every member optional: what is left out stays. Answers the view.
  void Update(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  // {"ok", "status", "error", "at"} of one attempt made now.
  void Test(http::Request& req, http::Response& res);

  store::Store& store_;
  alerts::AlertCenter& alerts_;
};

}  // namespace qv::api
