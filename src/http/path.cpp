/*
 * Normalises, decodes and escapes URL paths byte by byte, without checking any character encoding.
 */
#include "http/path.h"

#include <vector>

namespace qv::http {

std::string NormalRequestPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path.front() == '/' ? std::string(path) : "/" + std::string(path);
  std::string clean = CleanPath(rooted);
  // Cleaning drops a trailing slash, so it is put back: "/a//b/" becomes "/a/b/". The root is
  // excepted, or it would become "//".
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

std::optional<std::string> PercentDecodePath(std::string_view path) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // Both digits must be present, so "%4" is refused. "%2F" yields 2*16+15 = 47, a "/" that
    // callers can no longer tell from a separator.
    if (i + 2 >= path.size() || hex(path[i + 1]) < 0 || hex(path[i + 2]) < 0) return std::nullopt;
    out += char(hex(path[i + 1]) * 16 + hex(path[i + 2]));
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes from 0x80 up still index kHex within range. "%" is escaped too, which
  // lets PercentDecodePath restore the input.
  for (unsigned char c : path) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
        std::string_view("-._~/!$&'()*+,;=:@").find(char(c)) != std::string_view::npos) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace qv::http
