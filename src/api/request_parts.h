// Small pieces every endpoint handler needs: the session of the request and ids from the
// path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace qv::api {

// The session that requireAuth found for the request, living as long as `req`; user id 0
// when there is none.
const http::Caller& sessionFrom(const http::Request& req);
// A base-10 signed 64-bit id; nullopt when the text is not one.
std::optional<int64_t> ParseID(std::string_view text);

}  // namespace qv::api
