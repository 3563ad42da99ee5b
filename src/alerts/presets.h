// The payload shapes of the services people point alerts at. Each preset turns an alert
// into the one HTTP request that service expects at the URL the operator gave:
//   generic   POST JSON {"event","mapping_id","hostname","state","time","text"}
//   ntfy      POST the text as a plain body, "Title: Quorvane" (to the topic's URL)
//   gotify    POST JSON {"title","message","priority"} (the URL carries ?token=)
//   telegram  POST JSON {"chat_id","text"} to .../bot<token>/sendMessage; chat_id is a
//             parameter of the webhook
//   slack     POST JSON {"text"} (incoming webhook)
//   dingtalk  POST JSON {"msgtype":"text","text":{"content"}}
//   feishu    POST JSON {"msg_type":"text","content":{"text"}}
//   wecom     POST JSON {"msgtype":"text","text":{"content"}}
#pragma once

#include <array>
#include <map>
#include <string>
#include <string_view>

#include "alerts/alert.h"
#include "core/error.h"
#include "fetch/fetch.h"

namespace qv::alerts {

inline constexpr std::array<std::string_view, 8> kPresets = {
    "generic", "ntfy", "gotify", "telegram", "slack", "dingtalk", "feishu", "wecom"};

using PresetParams = std::map<std::string, std::string>;

bool IsPreset(std::string_view preset);

// The parameters `preset` takes, and which of them it needs: telegram needs "chat_id",
// gotify takes "priority" (0-10, 5 when absent). Fails with kInvalid naming the first
// unknown or missing one.
[[nodiscard]] Status CheckPresetParams(std::string_view preset, const PresetParams& params);

// The request that delivers `alert` to `url` as `preset` shapes it; `preset` and `params`
// must have passed the checks above.
fetch::Request BuildAlertRequest(std::string_view preset, const PresetParams& params,
                                 const std::string& url, const Alert& alert);

}  // namespace qv::alerts
