// Lexical cleaning of slash-separated paths, shared by URL paths and file paths.
#pragma once

#include <string>
#include <string_view>

namespace qv {

// Lexically cleans a slash path: repeated slashes collapse, "." and ".." elements are
// resolved (never above the root). "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace qv
