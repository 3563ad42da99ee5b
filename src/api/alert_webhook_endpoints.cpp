#include "api/alert_webhook_endpoints.h"

#include <fmt/core.h>

#include <algorithm>

#include "alerts/alert.h"
#include "alerts/alert_center.h"
#include "alerts/presets.h"
#include "alerts/webhook_url.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/json_fields.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

// A name the list and the audit log show on one line.
bool WebhookNameFits(std::string_view name) {
  size_t code_points = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    code_points += (c & 0xC0) != 0x80;
  }
  return code_points >= 1 && code_points <= AlertWebhookEndpoints::kMaxNameLength;
}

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
  hook.name = TrimSpace(hook.name);
  return {};
}

// The whole webhook as it would be stored, in the operator's words when refused.
Status CheckHook(const store::AlertWebhook& hook) {
  if (!WebhookNameFits(hook.name)) return Invalid(msg::kWebhookNameInvalid);
  if (!alerts::IsPreset(hook.preset)) {
    return Invalid(fmt::format(msg::kWebhookPresetInvalid, hook.preset));
  }
  if (hook.url.empty()) return Invalid(msg::kWebhookUrlRequired);
  if (auto url = alerts::CheckWebhookUrl(hook.url); !url) return url;
  if (hook.events.empty()) return Invalid(msg::kWebhookEventsRequired);
  for (const auto& event : hook.events) {
    if (!alerts::IsEventKind(event)) return Invalid(fmt::format(msg::kWebhookEventInvalid, event));
  }
  alerts::PresetParams params;
  const Json stored = ParamsJson(hook.params);  // kept alive: items() only refers to it
  for (const auto& [key, value] : stored.items()) {
    if (value.is_string()) params[key] = value.get<std::string>();
  }
  return alerts::CheckPresetParams(hook.preset, params);
}

// One kind once, in the order the API lists them.
std::vector<std::string> Distinct(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (std::string_view kind : alerts::kEventKinds) {
    if (std::find(events.begin(), events.end(), kind) != events.end()) out.emplace_back(kind);
  }
  for (const auto& e : events) {
    if (!alerts::IsEventKind(e)) out.push_back(e);  // kept, so the check can name it
  }
  return out;
}

// Reads and checks the body over `hook`; false after answering 400.
bool TakeBody(const http::Request& req, http::Response& res, store::AlertWebhook& hook) {
  if (auto read = ReadBody(req, hook); !read) {
    http::WriteErr(res, 400, read.error().text());
    return false;
  }
  hook.events = Distinct(hook.events);
  if (auto checked = CheckHook(hook); !checked) {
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
  if (hooks->size() >= kMaxWebhooks) {
    return http::WriteErr(res, 400, fmt::format(msg::kWebhookLimitReached, kMaxWebhooks));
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
