#include "api/alert_webhook_endpoints.h"

#include <fmt/core.h>

#include <algorithm>

#include "alerts/alert.h"
#include "alerts/alert_center.h"
#include "alerts/presets.h"
#include "alerts/webhook_check.h"
#include "alerts/webhook_url.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/json_fields.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_tree_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

Json ParamsJson(const std::string& text) {
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  return j.is_object() ? j : Json::object();
}

Json View(const store::AlertWebhook& hook) {
  Json last = nullptr;
  if (!hook.last_at.empty()) {
    last = {{"at", hook.last_at},
            {"status", hook.last_status},
            {"error", hook.last_error},
            {"ok", hook.last_error.empty()}};
  }
  return {{"id", hook.id},
          {"name", hook.name},
          {"preset", hook.preset},
          {"url", alerts::MaskWebhookUrl(hook.url)},
          {"params", ParamsJson(hook.params)},
          {"events", hook.events},
          {"created_at", hook.created_at},
          {"last", last}};
}

// Reads the request body over `hook`: members left out keep what `hook` holds, the URL
// also when it is empty. An error is the bare request refusal.
Status ReadBody(const http::Request& req, store::AlertWebhook& hook) {
  auto body = ParseFirstJsonValue(req.body);
  if (!body || !body->is_object()) return Invalid(http::kInvalidRequest);
  if (auto params = body->find("params"); params != body->end()) {
    if (!params->is_object() && !params->is_null()) return Invalid(http::kInvalidRequest);
    alerts::PresetParams read;
    if (params->is_object()) {
      for (const auto& [key, value] : params->items()) {
        if (!value.is_string()) return Invalid(http::kInvalidRequest);
        if (std::string text = TrimSpace(value.get<std::string>()); !text.empty()) {
          read[key] = std::move(text);
        }
      }
    }
    hook.params = Json(read).dump();
    body->erase("params");
  }
  std::string url;
  const JsonField fields[] = {
      {"name", &hook.name}, {"preset", &hook.preset}, {"url", &url}, {"events", &hook.events}};
  if (!ReadJsonFields(*body, fields, UnknownKeys::kRefuse)) return Invalid(http::kInvalidRequest);
  if (url = TrimSpace(url); !url.empty()) hook.url = std::move(url);
  return {};
}

// Reads and checks the body over `hook`; false after answering 400.
bool TakeBody(const http::Request& req, http::Response& res, store::AlertWebhook& hook) {
  if (auto read = ReadBody(req, hook); !read) {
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
  Json list = Json::array();
  for (const auto& hook : *hooks) list.push_back(View(hook));
  http::WriteJSON(res, 200,
                  Json{{"webhooks", std::move(list)},
                       {"presets", alerts::kPresets},
                       {"events", alerts::kEventKinds}});
}

void AlertWebhookEndpoints::Create(http::Request& req, http::Response& res) {
  store::AlertWebhook hook;
  hook.params = "{}";
  hook.events.assign(alerts::kEventKinds.begin(), alerts::kEventKinds.end());
  if (!TakeBody(req, res, hook)) return;
  auto hooks = store_.ListAlertWebhooks();
  if (!hooks) return http::WriteErr(res, 500, msg::kWebhookSaveFailed);
  if (hooks->size() >= alerts::kMaxWebhooks) {
    return http::WriteErr(res, 400, fmt::format(msg::kWebhookLimitReached, alerts::kMaxWebhooks));
  }
  hook.created_at = NowTimestamp();
  auto id = store_.CreateAlertWebhook(hook);
  if (!id) return http::WriteErr(res, 500, msg::kWebhookSaveFailed);
  hook.id = *id;
  http::WriteJSON(res, 200, View(hook));
}

void AlertWebhookEndpoints::Update(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  auto hook = store_.GetAlertWebhook(*id);
  if (!hook) return AnswerLookupFailure(res, hook.error(), msg::kWebhookNotFound);
  if (!TakeBody(req, res, *hook)) return;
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
  http::WriteJSON(res, 200, Json{{"ok", true}});
}

void AlertWebhookEndpoints::Test(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  auto hook = store_.GetAlertWebhook(*id);
  if (!hook) return AnswerLookupFailure(res, hook.error(), msg::kWebhookNotFound);
  const alerts::DeliveryResult result = alerts_.SendTest(*hook);
  http::WriteJSON(res, 200,
                  Json{{"ok", result.ok()},
                       {"status", result.status},
                       {"error", result.error},
                       {"at", result.at}});
}

}  // namespace qv::api
