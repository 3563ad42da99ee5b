// The whole check of an alert webhook before it is stored, shared by the API and the import.
#pragma once

#include <cstddef>

#include "core/error.h"
#include "store/records.h"

namespace qv::alerts {

inline constexpr size_t kMaxWebhookNameLength = 64;  // code points
inline constexpr size_t kMaxWebhooks = 20;

// Puts `hook` in its kept form (the name trimmed, each event kind once, in the order the
// API lists them) and checks it whole: a name of 1-kMaxWebhookNameLength code points
// without control characters, a known preset with the values it needs, a URL that
// passes CheckWebhookUrl and at least one known event kind. A refusal (kInvalid) is in
// the operator's words.
[[nodiscard]] Status CheckWebhook(store::AlertWebhook& hook);

}  // namespace qv::alerts
