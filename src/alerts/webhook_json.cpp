/*
 * Turns a webhook's JSON body into the stored record, and its stored parameters back into JSON
 * text. TakeParams runs first and removes "params", because the strict field reader that follows
 * refuses any member it is not told about.
 */
#include "alerts/webhook_json.h"

#include "alerts/presets.h"
#include "core/json.h"
#include "core/json_fields.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::alerts {

namespace {

// Reads and removes the body's "params" into `hook`, when the body has them.
Status TakeParams(Json& body, store::AlertWebhook& hook) {
  auto params = body.find("params");
  if (params == body.end()) return {};
  if (!params->is_object() && !params->is_null()) return Invalid(msg::kInvalidRequest);
  PresetParams read;
  if (params->is_object()) {
    for (const auto& [key, value] : params->items()) {
      if (!value.is_string()) return Invalid(msg::kInvalidRequest);
      // {"chat_id":" 42 ","priority":" "} is kept as {"chat_id":"42"}.
      if (std::string text = TrimSpace(value.get<std::string>()); !text.empty()) {
        read[key] = std::move(text);
      }
    }
  }
  // A null arrives here with an empty map and so clears the stored parameters, while a body
  // without "params" returned earlier and keeps them.
  hook.params = Json(read).dump();
  body.erase("params");
  return {};
}

}  // namespace

Status ReadWebhookBody(std::string_view text, store::AlertWebhook& hook) {
  auto body = ParseFirstJsonValue(text);
  if (!body || !body->is_object()) return Invalid(msg::kInvalidRequest);
  if (auto params = TakeParams(*body, hook); !params) return params;
  // Read into a local first, so a blank URL in an edit cannot overwrite the one `hook` holds.
  std::string url;
  const JsonField fields[] = {
      {"name", &hook.name}, {"preset", &hook.preset}, {"url", &url}, {"events", &hook.events}};
  if (!ReadJsonFields(*body, fields, UnknownKeys::kRefuse)) return Invalid(msg::kInvalidRequest);
  if (url = TrimSpace(url); !url.empty()) hook.url = std::move(url);
  return {};
}

std::string WebhookParamsText(std::string_view params) {
  Json j = Json::parse(params, nullptr, /*allow_exceptions=*/false);
  return EncodeJson(j.is_object() ? j : Json::object());
}

}  // namespace qv::alerts
