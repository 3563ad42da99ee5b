// URL path helpers with the semantics of a lexical path clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/clean_path.h"

namespace qv::http {

using qv::CleanPath;
// The normal form of a request path: rooted, cleaned, keeping a trailing slash.
std::string NormalRequestPath(std::string_view path);
// Decodes %XX escapes; nullopt when an escape is malformed.
std::optional<std::string> PercentDecodePath(std::string_view path);
// Escapes a decoded path for a Location header.
std::string EscapePath(std::string_view path);

}  // namespace qv::http
