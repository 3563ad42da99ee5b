#include "api/request_parts.h"

#include <charconv>

namespace qv::api {

const http::Caller& sessionFrom(const http::Request& req) { return req.caller; }

std::optional<int64_t> ParseID(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

}  // namespace qv::api
