/*
 * Compares the tags of an If-None-Match header with one entity tag, from left to right, up to the
 * first match.
 */
#include "http/conditional.h"

#include "core/text.h"

namespace qv::http {

bool NoneMatchHits(std::string_view header, std::string_view etag) {
  if (etag.empty()) return false;
  while (!header.empty()) {
    const size_t comma = header.find(',');
    std::string tag = TrimSpace(header.substr(0, comma));
    // After the last tag the header becomes empty, which ends the loop.
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.erase(0, 2);
    if (tag == etag) return true;
  }
  return false;
}

}  // namespace qv::http
