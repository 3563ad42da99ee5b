#include "api/request_parts.h"

#include <charconv>

#include "http/json_answer.h"

namespace qv::api {

auth::Session sessionFrom(const http::Request& req) {
  if (const auto* s = std::any_cast<auth::Session>(&req.session)) return *s;
  return {};
}

std::vector<std::string> SubPathSegments(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = rest.find('/', i);
    parts.emplace_back(rest.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return parts;
    i = j + 1;
  }
}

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

void MethodNotAllowed(http::Response& res) { http::WriteErr(res, 405, "method not allowed"); }

}  // namespace qv::api
