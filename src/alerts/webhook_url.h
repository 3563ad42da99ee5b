// The checks and the display form of a webhook URL. The URL is where the alert goes and
// often its key too (a bot token in the path, a token in the query), so the panel takes
// only plain http(s) to a host name or an address, and never shows the whole URL back.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::alerts {

inline constexpr size_t kMaxWebhookUrlLength = 2048;

// Ok for "http://" or "https://" (any letter case) followed by a host name or an IPv4
// or bracketed IPv6 address, an optional port 1-65535 and any path and query. Refused
// (kInvalid, msg::kWebhookUrlInvalid): other schemes, user info ("user:pass@host", which
// also hides the real host from a reader), an empty or malformed host, spaces and
// control characters, non-ASCII bytes (a host goes in its xn-- form), and URLs longer than kMaxWebhookUrlLength.
[[nodiscard]] Status CheckWebhookUrl(std::string_view url);

// "scheme://host[:port]/" followed by "…" and the last four characters of the path and
// query when those are 16 characters or more ("https://hooks.slack.com/…abcd"), else by
// "…" alone; nothing is hidden when the URL has no path or query beyond "/". Meant for
// URLs that passed CheckWebhookUrl.
std::string MaskWebhookUrl(std::string_view url);

}  // namespace qv::alerts
