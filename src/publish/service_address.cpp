/*
 * Brings an origin address to one written form or refuses it. The trimmed text is tried as
 * http_status, then as a unix socket, and last as a network address, where a missing scheme
 * becomes http. Schemes come out in lower case, while hosts and paths keep the case they were
 * typed in. CheckAuthority only judges the host and port; the result is built from the text
 * itself.
 */
#include "publish/service_address.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "core/messages.h"
#include "core/text.h"

namespace qv::publish {

namespace {

constexpr std::array<std::string_view, 5> kNetworkSchemes = {"http", "https", "ssh", "tcp", "rdp"};

bool AllDigits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// The number in `digits` when it is one of 1..`most`, else 0.
int SmallNumber(std::string_view digits, int most) {
  // Five digits at most keep n within int. Zero doubles as the failure value, so port 0 is refused
  // too.
  if (!AllDigits(digits) || digits.size() > 5) return 0;
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n <= most ? n : 0;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '-' || c == '_';
}

bool IsIPv6Character(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') ||
         c == ':' || c == '.';
}

// Checks "host[:port]" of a network scheme; `service` is the whole address for the text.
Status CheckAuthority(std::string_view scheme, std::string_view authority,
                      const std::string& service) {
  std::string_view host = authority, port;
  bool has_port = false;
  // Brackets set an IPv6 host's colons apart from the port's: "[::1]:8080" gives host "::1" and
  // port "8080".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Invalid(fmt::format(msg::kServiceInvalid, service));
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) {
      return Invalid(fmt::format(msg::kServiceInvalid, service));
    }
    has_port = !after.empty();
    if (has_port) port = after.substr(1);
    if (host.empty() || !std::ranges::all_of(host, IsIPv6Character)) {
      return Invalid(fmt::format(msg::kServiceInvalid, service));
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    has_port = colon != std::string_view::npos;
    if (has_port) port = authority.substr(colon + 1);
    if (host.empty() || !std::ranges::all_of(host, IsHostCharacter)) {
      return Invalid(fmt::format(msg::kServiceInvalid, service));
    }
  }
  // has_port is kept apart from port so that "nas:", with nothing after the colon, is refused
  // here.
  if (has_port && SmallNumber(port, 65535) == 0) {
    return Invalid(fmt::format(msg::kServicePortInvalid, service));
  }
  if (!has_port && scheme == "tcp") return Invalid(fmt::format(msg::kServicePortRequired, service));
  return {};
}

}  // namespace

Result<std::string> CheckServiceAddress(std::string_view input) {
  std::string service = TrimSpace(input);
  const std::string lower = ToLower(service);
  if (lower.starts_with("http_status:")) {
    const int code = SmallNumber(std::string_view(service).substr(12), 599);
    // SmallNumber's 0 for bad digits or a code above 599 also falls below 100, so one test covers
    // all.
    if (code < 100) return Invalid(fmt::format(msg::kServiceStatusInvalid, service));
    return "http_status:" + std::to_string(code);
  }
  for (std::string_view scheme : {"unix:", "unix+tls:"}) {
    if (!lower.starts_with(scheme)) continue;
    // Cut from service, not lower, because socket paths can be case-sensitive.
    const std::string path = service.substr(scheme.size());
    if (path.empty() || path.find_first_of(" \t\r\n") != std::string::npos) {
      return Invalid(fmt::format(msg::kServiceInvalid, service));
    }
    return std::string(scheme) + path;
  }
  if (service.empty()) return Invalid(fmt::format(msg::kServiceInvalid, service));
  size_t scheme_end = lower.find("://");
  if (scheme_end == std::string::npos) {
    service = "http://" + service;
    // Where "://" now stands in service; lower still holds the text without the prefix, so the
    // scheme is read from service below.
    scheme_end = 4;
  }
  const std::string scheme = ToLower(std::string_view(service).substr(0, scheme_end));
  if (std::ranges::find(kNetworkSchemes, scheme) == kNetworkSchemes.end()) {
    return Invalid(fmt::format(msg::kServiceSchemeUnsupported, service, scheme));
  }
  const std::string rest = service.substr(scheme_end + 3);
  const std::string_view authority = std::string_view(rest).substr(0, rest.find_first_of("/?#"));
  // Without this, "user:pw@nas" would be split at its colon and refused with the port message.
  if (authority.find('@') != std::string_view::npos) {
    return Invalid(fmt::format(msg::kServiceInvalid, service));
  }
  if (auto checked = CheckAuthority(scheme, authority, service); !checked) {
    return std::unexpected(checked.error());
  }
  return scheme + "://" + rest;
}

}  // namespace qv::publish
