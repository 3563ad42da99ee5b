/*
 * Decides whether a webhook URL is acceptable and builds the form of it that may be shown. Both
 * jobs start from Split, which cuts the URL at the first "/", "?" or "#" after the scheme.
 * CheckWebhookUrl rules out unwanted bytes first, then has ValidAuthority check host and port; the
 * path and query get no further check. MaskWebhookUrl keeps the authority and hides what follows.
 */
#include "alerts/webhook_url.h"

#include <cctype>
#include <charconv>

#include "core/messages.h"
#include "core/text.h"

namespace qv::alerts {

namespace {

// Views into the caller's URL, valid only as long as its text.
struct UrlParts {
  std::string_view scheme_and_host;  // "https://host:port"
  std::string_view authority;        // "host:port"
  std::string_view rest;             // "/path?query", "?query" or ""
};

// Splits after "scheme://"; nullopt when the scheme is not http or https.
std::optional<UrlParts> Split(std::string_view url) {
  size_t skip = 0;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (url.size() >= scheme.size() && EqualFold(url.substr(0, scheme.size()), scheme)) {
      skip = scheme.size();
    }
  }
  if (skip == 0) return std::nullopt;
  const size_t end = url.find_first_of("/?#", skip);
  const size_t cut = end == std::string_view::npos ? url.size() : end;
  return UrlParts{url.substr(0, cut), url.substr(skip, cut - skip), url.substr(cut)};
}

bool HostNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_';
}

// An IPv4 address passes here too, being digits and dots.
bool ValidHostName(std::string_view host) {
  if (host.empty() || host.size() > 253 || host.front() == '.' || host.front() == '-') {
    return false;
  }
  for (char c : host) {
    if (!HostNameChar(c)) return false;
  }
  return host.find("..") == std::string_view::npos;
}

// A check of the characters and of at least one colon, not a full parse; the shortest text
// accepted is "::".
bool ValidIpv6(std::string_view inside) {
  if (inside.size() < 2) return false;
  for (char c : inside) {
    if (std::isxdigit(static_cast<unsigned char>(c)) == 0 && c != ':' && c != '.') return false;
  }
  return inside.find(':') != std::string_view::npos;
}

bool ValidPort(std::string_view digits) {
  int port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // The end test refuses trailing text such as "80a"; an empty port ("host:") already fails in
  // from_chars.
  return ec == std::errc() && end == digits.data() + digits.size() && port >= 1 &&
         port <= 65535;
}

bool ValidAuthority(std::string_view authority) {
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080" close is 4, so the host is "::1" and `after` is ":8080".
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return false;
    if (!after.empty()) port = after.substr(1);
    if (!ValidIpv6(host)) return false;
    return after.empty() || ValidPort(port);
  }
  // The first colon splits, so an IPv6 address without brackets fails as a bad port.
  if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (!ValidPort(port)) return false;
  }
  return ValidHostName(host);
}

}  // namespace

Status CheckWebhookUrl(std::string_view url) {
  if (url.empty() || url.size() > kMaxWebhookUrlLength) return Invalid(msg::kWebhookUrlInvalid);
  for (unsigned char c : url) {
    // The unsigned type puts UTF-8 bytes above 0x7F. Some URL parsers read a backslash as a slash
    // and would end the host elsewhere than Split does.
    if (c <= 0x20 || c >= 0x7F || c == '\\') return Invalid(msg::kWebhookUrlInvalid);
  }
  auto parts = Split(url);
  if (!parts || !ValidAuthority(parts->authority)) return Invalid(msg::kWebhookUrlInvalid);
  return {};
}

std::string MaskWebhookUrl(std::string_view url) {
  auto parts = Split(url);
  if (!parts) return "…";
  // The authority is shown whole, which relies on CheckWebhookUrl having refused user info.
  std::string out = std::string(parts->scheme_and_host) + "/";
  std::string_view hidden = parts->rest;
  if (hidden.starts_with('/')) hidden.remove_prefix(1);
  if (hidden.empty()) return out;
  out += "…";
  constexpr size_t kShownTail = 4;
  constexpr size_t kLongEnough = 16;
  // "services/T0/abcdwxyz" has 20 characters and shows "…wxyz"; with 15 or fewer, a tail would
  // give away too much of the key.
  if (hidden.size() >= kLongEnough) out += hidden.substr(hidden.size() - kShownTail);
  return out;
}

}  // namespace qv::alerts
