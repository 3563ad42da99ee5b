// An alert webhook's JSON as the API reads and shows it, for the handler that answers
// without the JSON library.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "store/records.h"

namespace qv::alerts {

// Reads the request body `body` (a JSON object {"name", "preset", "url", "params",
// "events"}) over `hook`: members left out keep what `hook` holds, the URL also when it
// is empty or blank. "params" is an object of strings (or null for none); its values are
// trimmed, empty ones dropped, and it is kept as JSON text with its keys in byte order.
// Any other member, or a value of the wrong type, is refused with kInvalidRequest.
[[nodiscard]] Status ReadWebhookBody(std::string_view body, store::AlertWebhook& hook);

// The stored parameters `params` as the JSON text of an object with its keys in byte
// order; "{}" when they are no JSON object.
std::string WebhookParamsText(std::string_view params);

}  // namespace qv::alerts
