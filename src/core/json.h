// The panel's one JSON text form: compact, invalid UTF-8 replaced rather than thrown,
// and "<", ">", "&", U+2028, U+2029 escaped so the text is safe inside HTML.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "core/json_fwd.h"

namespace qv {

std::string EncodeJson(const Json& value);
std::string EncodeJson(const OrderedJson& value);

// Escapes the HTML-sensitive characters of already encoded JSON text. Those characters
// can only occur inside strings, so a plain text substitution is exact.
std::string EscapeJsonForHtml(std::string_view encoded);

}  // namespace qv
