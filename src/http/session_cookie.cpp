/*
 * Finds a request's session token and writes the headers that store or drop it in the browser.
 * Reading goes through one cookie search, shared by the token lookup and the presence test, so
 * both agree on what counts as a cookie. The bearer header is consulted only when that search
 * yields nothing usable.
 */
#include "http/session_cookie.h"

#include <optional>

namespace qv::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first cookie named `name` over all Cookie headers, quotes removed.
std::optional<std::string> FindCookie(const Request& req, std::string_view name) {
  for (std::string_view line : req.headers.GetAll("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      // Advanced before the checks below, whose `continue` would otherwise repeat the same part
      // forever.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      // The length check keeps a lone quote from passing as a pair, which would make `size() - 2`
      // wrap.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string SessionToken(const Request& req, std::string_view cookie_name) {
  // An empty cookie counts as none, so the bearer header still gets its turn.
  if (auto cookie = FindCookie(req, cookie_name); cookie && !cookie->empty()) return *cookie;
  std::string_view auth = req.Header("Authorization");
  // Longer than the 7 characters of the prefix, so a match leaves at least one: "Bearer abc" gives
  // "abc".
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
  return {};
}

bool HasCookie(const Request& req, std::string_view cookie_name) {
  auto cookie = FindCookie(req, cookie_name);
  return cookie && !cookie->empty();
}

void SetSessionCookie(Response& res, std::string_view cookie_name, std::string_view token,
                      std::chrono::seconds max_age, bool secure) {
  // Name and token are written unescaped, so neither may contain a ";", which would end the value.
  std::string cookie = std::string(cookie_name) + "=" + std::string(token) +
                       "; Path=/; Max-Age=" + std::to_string(max_age.count()) + "; HttpOnly";
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  res.Add("Set-Cookie", cookie);
}

void ClearSessionCookie(Response& res, std::string_view cookie_name) {
  // Browsers identify a cookie by name, domain and path, so the path must equal the one in
  // SetSessionCookie for this to replace it.
  res.Add("Set-Cookie", std::string(cookie_name) + "=; Path=/; Max-Age=0; HttpOnly");
}

}  // namespace qv::http
