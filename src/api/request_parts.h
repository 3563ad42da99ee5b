// Small pieces every endpoint handler needs: the session of the request and ids from the
// path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "http/message.h"

namespace qv::api {

// The session that the login check (api/routes.h) found for the request, living as long
// as `req`; user id 0 when there is none.
const http::Caller& sessionFrom(const http::Request& req);
// A base-10 signed 64-bit id; nullopt when the text is not one.
std::optional<int64_t> ParseID(std::string_view text);
// The path's {id} as an id; nullopt after answering 400 "无效 ID".
std::optional<int64_t> IDFromPath(const http::Request& req, http::Response& res);
// Answers a lookup by id that failed: 404 with `missing` when nothing matched, else the
// store's error (500).
void AnswerLookupFailure(http::Response& res, const Error& error, std::string_view missing);

}  // namespace qv::api
