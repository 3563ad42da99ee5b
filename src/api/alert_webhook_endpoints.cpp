/*
 * Lets a logged-in operator list, create, change, delete and try out alert webhooks. Create and
 * Update share TakeBody, which reads the request over a record that already holds defaults or
 * stored values and checks the merged result before anything is saved. Webhooks are shown through
 * View, which masks the URL, so the full URL stays on the server. A step that fails writes its own
 * answer and the handler returns at once. The handlers keep nothing between requests: the records
 * live in the store, and the alert center makes the test delivery.
 */
#include "api/alert_webhook_endpoints.h"

#include <span>
#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "alerts/alert_center.h"
#include "alerts/presets.h"
#include "alerts/webhook_check.h"
#include "alerts/webhook_json.h"
#include "alerts/webhook_url.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

JsonObject View(const store::AlertWebhook& hook) {
  JsonObject view;
  view.Add("id", hook.id)
      .Add("name", hook.name)
      .Add("preset", hook.preset)
      .Add("url", alerts::MaskWebhookUrl(hook.url))
      .AddEncoded("params", alerts::WebhookParamsText(hook.params))
      .Add("events", hook.events)
      .Add("created_at", hook.created_at);
  // An empty last_at means no delivery has been recorded, so "last" is null instead of an object
  // full of empty fields.
  if (hook.last_at.empty()) {
    view.AddNull("last");
    return view;
  }
  // Success is judged by the error text, not by the status: with an empty last_error "ok" is true
  // whatever number last_status holds.
  view.Add("last", JsonObject()
                       .Add("at", hook.last_at)
                       .Add("status", hook.last_status)
                       .Add("error", hook.last_error)
                       .Add("ok", hook.last_error.empty()));
  return view;
}

// The event kinds or presets, as the list offers them.
JsonArray NamesJson(std::span<const std::string_view> names) {
  JsonArray list;
  for (std::string_view name : names) list.Add(name);
  return list;
}

// Reads and checks the body over `hook`; false after answering 400.
bool TakeBody(const http::Request& req, http::Response& res, store::AlertWebhook& hook) {
  // The body is laid over what the caller put in `hook`, and the check after it sees the merged
  // record. When that check fails, `hook` already holds the refused values, so a caller must
  // return on false and not save it.
  if (auto read = alerts::ReadWebhookBody(req.body, hook); !read) {
    http::WriteErr(res, 400, read.error().text());
    return false;
  }
  if (auto checked = alerts::CheckWebhook(hook); !checked) {
    http::WriteErr(res, 400, checked.error().text());
    return false;
  }
  return true;
}

}  // namespace

void AlertWebhookEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/alerts/webhooks", this, &AlertWebhookEndpoints::List);
  routes.LoggedIn("POST", "/api/alerts/webhooks", this, &AlertWebhookEndpoints::Create);
  routes.LoggedIn("PUT", "/api/alerts/webhooks/{id}", this, &AlertWebhookEndpoints::Update);
  routes.LoggedIn("DELETE", "/api/alerts/webhooks/{id}", this, &AlertWebhookEndpoints::Delete);
  routes.LoggedIn("POST", "/api/alerts/webhooks/{id}/test", this, &AlertWebhookEndpoints::Test);
}

void AlertWebhookEndpoints::List(http::Request&, http::Response& res) {
  auto hooks = store_.ListAlertWebhooks();
  if (!hooks) return http::WriteErr(res, 500, msg::kWebhookListFailed);
  JsonArray list;
  for (const auto& hook : *hooks) list.Add(View(hook));
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("webhooks", std::move(list))
                      .Add("presets", NamesJson(alerts::kPresets))
                      .Add("events", NamesJson(alerts::kEventKinds)));
}

void AlertWebhookEndpoints::Create(http::Request& req, http::Response& res) {
  store::AlertWebhook hook;
  // Set before the body is read, so that a request naming no params or events ends up with an
  // empty object and every event kind.
  hook.params = "{}";
  hook.events.assign(alerts::kEventKinds.begin(), alerts::kEventKinds.end());
  if (!TakeBody(req, res, hook)) return;
  auto hooks = store_.ListAlertWebhooks();
  if (!hooks) return http::WriteErr(res, 500, msg::kWebhookSaveFailed);
  // Tested before the insert: with kMaxWebhooks rows stored, the next one is refused. Update has
  // no such test because it adds no row.
  if (hooks->size() >= alerts::kMaxWebhooks) {
    return http::WriteErr(
        res, 400, FillMessage(msg::kWebhookLimitReached, {std::to_string(alerts::kMaxWebhooks)}));
  }
  // Assigned after the body was read, so the stored time is the server's own.
  hook.created_at = NowTimestamp();
  auto id = store_.CreateAlertWebhook(hook);
  if (!id) return http::WriteErr(res, 500, msg::kWebhookSaveFailed);
  // The id exists only once the row is stored; without this line the answer would show the value
  // the fresh record started with.
  hook.id = *id;
  http::WriteJSON(res, 200, View(hook));
}

void AlertWebhookEndpoints::Update(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  // The stored record, real URL included, is the base for the body. Starting from a fresh one
  // would wipe each member the request leaves out.
  auto hook = store_.GetAlertWebhook(*id);
  if (!hook) return AnswerLookupFailure(res, hook.error(), msg::kWebhookNotFound);
  if (!TakeBody(req, res, *hook)) return;
  // Another request may remove the row after it was read above, so a failure here is answered the
  // same way as a failed lookup.
  if (auto saved = store_.UpdateAlertWebhook(*hook); !saved) {
    return AnswerLookupFailure(res, saved.error(), msg::kWebhookNotFound);
  }
  http::WriteJSON(res, 200, View(*hook));
}

void AlertWebhookEndpoints::Delete(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  if (auto deleted = store_.DeleteAlertWebhook(*id); !deleted) {
    return AnswerLookupFailure(res, deleted.error(), msg::kWebhookNotFound);
  }
  http::WriteOK(res);
}

void AlertWebhookEndpoints::Test(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  auto hook = store_.GetAlertWebhook(*id);
  if (!hook) return AnswerLookupFailure(res, hook.error(), msg::kWebhookNotFound);
  // The stored webhook is what gets tested, not values still being edited. A failed delivery is
  // answered with 200 too, so clients must look at "ok"; an error status means that the id or the
  // lookup failed.
  const alerts::DeliveryResult result = alerts_.SendTest(*hook);
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("ok", result.ok())
                      .Add("status", result.status)
                      .Add("error", result.error)
                      .Add("at", result.at));
}

}  // namespace qv::api
