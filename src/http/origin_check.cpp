#include "http/origin_check.h"

#include <string>

#include "core/text.h"

namespace qv::http {

namespace {

// "scheme://host[:port]" in lower case with the scheme's default port left out; "" when
// `url` does not start with an http or https origin.
std::string CanonicalOrigin(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return "";
  const std::string scheme = ToLower(url.substr(0, sep));
  if (scheme != "http" && scheme != "https") return "";
  std::string_view authority = url.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return "";
  std::string host = ToLower(authority);
  const std::string default_port = scheme == "http" ? ":80" : ":443";
  if (host.ends_with(default_port)) host.resize(host.size() - default_port.size());
  return scheme + "://" + host;
}

}  // namespace

bool ChangesSomething(const Request& req) {
  return req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
}

bool FromOwnOrigin(const Request& req, std::string_view scheme, std::string_view also_own) {
  if (std::string_view site = req.Header("Sec-Fetch-Site"); !site.empty()) {
    return site == "same-origin";
  }
  std::string_view sender = req.Header("Origin");
  if (sender.empty()) sender = req.Header("Referer");
  if (sender.empty()) return true;
  const std::string origin = CanonicalOrigin(sender);
  if (origin.empty()) return false;  // "null" and the like: a sandboxed or opaque page
  const std::string own =
      CanonicalOrigin(std::string(scheme) + "://" + std::string(req.Header("Host")));
  if (!own.empty() && origin == own) return true;
  return !also_own.empty() && origin == CanonicalOrigin(also_own);
}

}  // namespace qv::http
