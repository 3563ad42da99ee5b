#include "auth/session_manager.h"

#include "core/random.h"

namespace qv::auth {

Result<std::string> RandomSecret() {
  auto bytes = RandomBytes(32);
  if (!bytes) return std::unexpected(bytes.error());
  return Base64UrlEncode(*bytes);
}

std::string SessionKey(std::string_view token) { return Sha256Hex(token); }

Result<std::string> Manager::Create(int64_t user_id, const std::string& username,
                                    std::chrono::seconds lifetime) {
  auto token = RandomSecret();
  if (!token) return token;
  if (lifetime <= std::chrono::seconds::zero()) lifetime = kSessionLifetime;
  const SysSeconds expires = NowSeconds() + lifetime;
  if (backend_ == nullptr) return Fail("session backend not configured");
  if (auto saved = backend_->SaveSession(SessionKey(*token), user_id, username, expires); !saved) {
    return std::unexpected(saved.error());
  }
  // Without a bound every login would add a row for a week. A failure here costs only
  // rows, which the next login removes.
  (void)backend_->DeleteOldestSessions(user_id, kMaxSessionsPerUser);
  return token;
}

std::optional<Session> Manager::Get(const std::string& token) {
  if (token.empty() || backend_ == nullptr) return std::nullopt;
  const std::string key = SessionKey(token);
  auto stored = backend_->GetSession(key);
  if (!stored) return std::nullopt;
  if (NowSeconds() > stored->expires_at) {
    (void)backend_->DeleteSession(key);
    return std::nullopt;
  }
  return Session{stored->user_id, stored->username, stored->expires_at};
}

void Manager::Revoke(const std::string& token) {
  if (backend_ != nullptr) (void)backend_->DeleteSession(SessionKey(token));
}

Status Manager::Resave(const std::string& token, int64_t user_id, const std::string& username,
                       SysSeconds expires_at) {
  if (backend_ == nullptr) return Fail("session backend not configured");
  return backend_->SaveSession(SessionKey(token), user_id, username, expires_at);
}

void Manager::SetCookie(http::Response& res, const std::string& token, bool secure) const {
  std::string cookie = std::string(kCookieName) + "=" + token +
                       "; Path=/; Max-Age=" + std::to_string(kSessionLifetime.count()) +
                       "; HttpOnly";
  if (secure) cookie += "; Secure";
  cookie += "; SameSite=Lax";
  res.Add("Set-Cookie", cookie);
}

void Manager::ClearCookie(http::Response& res) const {
  res.Add("Set-Cookie", std::string(kCookieName) + "=; Path=/; Max-Age=0; HttpOnly");
}

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first cookie named `name` over all Cookie headers, quotes removed.
std::optional<std::string> FindCookie(const http::Request& req, std::string_view name) {
  auto [first, last] = req.headers.equal_range(boost::beast::http::field::cookie);
  for (auto it = first; it != last; ++it) {
    std::string_view line = http::FromBeast(it->value());
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = Trim(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = Trim(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace

std::string TokenFromRequest(const http::Request& req) {
  if (auto cookie = FindCookie(req, kCookieName); cookie && !cookie->empty()) return *cookie;
  std::string_view auth = req.Header("Authorization");
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
  return {};
}

bool HasSessionCookie(const http::Request& req) {
  auto cookie = FindCookie(req, kCookieName);
  return cookie && !cookie->empty();
}

}  // namespace qv::auth
