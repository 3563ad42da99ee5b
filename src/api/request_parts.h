// Small pieces every endpoint handler needs: the session of the request, the parts of a
// sub-path, ids from the path, and the method-not-allowed answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/session_manager.h"
#include "http/message.h"

namespace qv::api {

// The session that requireAuth put into the request; user id 0 when there is none.
auth::Session sessionFrom(const http::Request& req);
// The "/"-separated segments of `path` after `prefix`, slashes at both ends removed;
// at least one (possibly empty) segment.
std::vector<std::string> SubPathSegments(std::string_view path, std::string_view prefix);
// A base-10 signed 64-bit id; nullopt when the text is not one.
std::optional<int64_t> ParseID(std::string_view text);
// 405 {"error": "method not allowed"}.
void MethodNotAllowed(http::Response& res);

}  // namespace qv::api
