// Small pieces every endpoint handler needs: the session of the request and ids from the
// path.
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
// A base-10 signed 64-bit id; nullopt when the text is not one.
std::optional<int64_t> ParseID(std::string_view text);

}  // namespace qv::api
