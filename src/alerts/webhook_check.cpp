#include "alerts/webhook_check.h"

#include <fmt/core.h>

#include <algorithm>

#include "alerts/alert.h"
#include "alerts/presets.h"
#include "alerts/webhook_url.h"
#include "core/json.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::alerts {

namespace {

// A name the list and the audit log show on one line.
bool NameFits(std::string_view name) {
  size_t code_points = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
    code_points += (c & 0xC0) != 0x80;
  }
  return code_points >= 1 && code_points <= kMaxWebhookNameLength;
}

// One kind once, in the order the API lists them; unknown kinds kept after them, so that
// the check can name one.
std::vector<std::string> Distinct(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (std::string_view kind : kEventKinds) {
    if (std::find(events.begin(), events.end(), kind) != events.end()) out.emplace_back(kind);
  }
  for (const auto& e : events) {
    if (!IsEventKind(e)) out.push_back(e);
  }
  return out;
}

}  // namespace

Status CheckWebhook(store::AlertWebhook& hook) {
  hook.name = TrimSpace(hook.name);
  hook.events = Distinct(hook.events);
  if (!NameFits(hook.name)) return Invalid(msg::kWebhookNameInvalid);
  if (!IsPreset(hook.preset)) return Invalid(fmt::format(msg::kWebhookPresetInvalid, hook.preset));
  if (hook.url.empty()) return Invalid(msg::kWebhookUrlRequired);
  if (auto url = CheckWebhookUrl(hook.url); !url) return url;
  if (hook.events.empty()) return Invalid(msg::kWebhookEventsRequired);
  for (const auto& event : hook.events) {
    if (!IsEventKind(event)) return Invalid(fmt::format(msg::kWebhookEventInvalid, event));
  }
  PresetParams params;
  const Json stored = Json::parse(hook.params, nullptr, /*allow_exceptions=*/false);
  if (stored.is_object()) {
    for (const auto& [key, value] : stored.items()) {
      if (value.is_string()) params[key] = value.get<std::string>();
    }
  }
  return CheckPresetParams(hook.preset, params);
}

}  // namespace qv::alerts
