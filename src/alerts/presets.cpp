/*
 * Checks a webhook's preset and parameters, then shapes an alert into that preset's HTTP request.
 * CheckPresetParams is meant to run before BuildAlertRequest, which has no way to report a bad
 * parameter and falls back to defaults instead. Both read parameters through the same helpers, so
 * they agree on what absent and empty mean. Nothing here sends anything or keeps state.
 */
#include "alerts/presets.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "core/json.h"
#include "core/messages.h"

namespace qv::alerts {

namespace {

constexpr char kChatId[] = "chat_id";
constexpr char kPriority[] = "priority";
constexpr int64_t kDefaultPriority = 5;
// Header values are plain ASCII: the text itself carries the operator's language.
constexpr char kAsciiTitle[] = "Quorvane";

// Absent and empty both mean the default; nullopt is kept for text that is present but unusable.
std::optional<int64_t> Priority(const PresetParams& params) {
  auto found = params.find(kPriority);
  if (found == params.end() || found->second.empty()) return kDefaultPriority;
  int64_t value = 0;
  const std::string& text = found->second;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses trailing characters: "7" gives 7, while "7x", "-1" and "11" give
  // nullopt.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0 || value > 10) {
    return std::nullopt;
  }
  return value;
}

// A missing key reads as "", so the required check for chat_id refuses missing and empty alike.
std::string Param(const PresetParams& params, const char* key) {
  auto found = params.find(key);
  return found == params.end() ? "" : found->second;
}

// The keys each preset takes; the ones it needs are checked by name below.
std::vector<std::string_view> KeysOf(std::string_view preset) {
  // A preset that is not listed here gets an empty list, which makes CheckPresetParams refuse
  // every parameter given to it.
  if (preset == "telegram") return {kChatId};
  if (preset == "gotify") return {kPriority};
  return {};
}

fetch::Request JsonPost(const std::string& url, const Json& body) {
  return {"POST", url, {{"Content-Type", "application/json"}}, body.dump()};
}

// The one line that services showing a single text get: the title, then the words.
std::string TitledText(const Alert& alert) {
  return fmt::format("[{}] {}", msg::kAlertTitle, alert.text);
}

}  // namespace

bool IsEventKind(std::string_view kind) {
  return std::find(kEventKinds.begin(), kEventKinds.end(), kind) != kEventKinds.end();
}

bool IsPreset(std::string_view preset) {
  return std::find(kPresets.begin(), kPresets.end(), preset) != kPresets.end();
}

Status CheckPresetParams(std::string_view preset, const PresetParams& params) {
  const auto keys = KeysOf(preset);
  for (const auto& [key, value] : params) {
    // Unknown keys are refused before required ones are looked for, so a misspelt chat_id is
    // reported under the name that was typed.
    if (std::find(keys.begin(), keys.end(), key) == keys.end()) {
      return Invalid(fmt::format(msg::kWebhookParamInvalid, key));
    }
  }
  if (preset == "telegram" && Param(params, kChatId).empty()) {
    return Invalid(fmt::format(msg::kWebhookParamRequired, kChatId));
  }
  if (preset == "gotify" && !Priority(params)) {
    return Invalid(fmt::format(msg::kWebhookParamInvalid, kPriority));
  }
  return {};
}

fetch::Request BuildAlertRequest(std::string_view preset, const PresetParams& params,
                                 const std::string& url, const Alert& alert) {
  // The body is the alert's text as it stands, without the bracketed title, because the title
  // travels in its own header.
  if (preset == "ntfy") {
    return {"POST",
            url,
            {{"Content-Type", "text/plain; charset=utf-8"}, {"Title", kAsciiTitle}},
            alert.text};
  }
  if (preset == "gotify") {
    // The fallback matters only for a priority that the check would have refused; it keeps the
    // alert deliverable.
    return JsonPost(url, {{"title", msg::kAlertTitle},
                          {"message", alert.text},
                          {"priority", Priority(params).value_or(kDefaultPriority)}});
  }
  if (preset == "telegram") {
    return JsonPost(url, {{"chat_id", Param(params, kChatId)}, {"text", TitledText(alert)}});
  }
  if (preset == "slack") return JsonPost(url, {{"text", TitledText(alert)}});
  if (preset == "dingtalk" || preset == "wecom") {
    // The inner double braces build a nested object, giving {"content": ...} as the value of
    // "text".
    return JsonPost(url, {{"msgtype", "text"}, {"text", {{"content", TitledText(alert)}}}});
  }
  if (preset == "feishu") {
    return JsonPost(url, {{"msg_type", "text"}, {"content", {{"text", TitledText(alert)}}}});
  }
  // Reached by "generic" and by any name not matched above. The ordered type keeps the fields in
  // the order they are assigned.
  OrderedJson body = OrderedJson::object();
  body["event"] = alert.event;
  body["mapping_id"] = alert.mapping_id;
  body["hostname"] = alert.hostname;
  body["state"] = alert.state;
  body["time"] = FormatTimestamp(alert.at);
  body["text"] = alert.text;
  return {"POST", url, {{"Content-Type", "application/json"}}, body.dump()};
}

}  // namespace qv::alerts
