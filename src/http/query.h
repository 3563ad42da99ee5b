// Reading a request's query string ("a=1&name=www.example.com").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::http {

// The decoded value of the first parameter `name` of `raw_query` ("+" is a space, %XX
// escapes decoded); "" for a name without "=". nullopt when the name is absent or its
// value has a malformed escape.
std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name);

}  // namespace qv::http
