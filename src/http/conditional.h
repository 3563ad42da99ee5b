// Conditional requests: an If-None-Match header against the entity tag of an answer.
#pragma once

#include <string_view>

namespace qv::http {

// Whether the If-None-Match `header` ("*", or a comma-separated list of entity tags)
// matches `etag` (a quoted strong tag), so that the answer is 304 Not Modified. Tags
// compare weakly, as this header asks: W/"x" matches "x". False for an empty `etag`.
bool NoneMatchHits(std::string_view header, std::string_view etag);

}  // namespace qv::http
