/*
 * Takes the raw query apart pair by pair and decodes only the value of the first match; names are
 * compared as sent, still escaped.
 */
#include "http/query.h"

#include "http/path.h"

namespace qv::http {

std::optional<std::string> QueryParam(std::string_view raw_query, std::string_view name) {
  while (!raw_query.empty()) {
    const size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    const size_t eq = pair.find('=');
    if (pair.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return std::string();
    std::string value(pair.substr(eq + 1));
    // Done before decoding so that an escaped plus survives: "1%2B2+3" becomes "1%2B2 3", then
    // "1+2 3".
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    return PercentDecodePath(value);
  }
  return std::nullopt;
}

}  // namespace qv::http
