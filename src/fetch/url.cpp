/*
 * Splits a URL with libcurl's own URL parser; text it rejects gives an empty host and port 0.
 */
#include "fetch/url.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <string_view>

namespace qv::fetch {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

HostAndPort SplitHostAndPort(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u ||
      curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return {};
  }
  HostAndPort out;
  char* part = nullptr;
  // The string returned is allocated by libcurl, so it is copied and then released with curl_free.
  if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    out.host = part;
    curl_free(part);
  }
  if (curl_url_get(u.get(), CURLUPART_PORT, &part, 0) == CURLUE_OK) {
    std::string_view text(part);
    std::from_chars(text.data(), text.data() + text.size(), out.port);
    curl_free(part);
  }
  return out;
}

}  // namespace qv::fetch
