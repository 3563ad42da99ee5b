/*
 * Reads ids out of request paths and writes the failure answers that handlers share. A handler
 * that gets nullopt from IDFromPath must return at once, since the response is already filled.
 */
#include "api/request_parts.h"

#include <charconv>

#include "api/error_status.h"
#include "core/messages.h"
#include "http/json_answer.h"

namespace qv::api {

const http::Caller& sessionFrom(const http::Request& req) { return req.caller; }

std::optional<int64_t> ParseID(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so one plus is dropped: "+7" gives 7, while "+-7"
  // is refused.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // Text left over, as in "12a", is refused like an overflow.
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

std::optional<int64_t> IDFromPath(const http::Request& req, http::Response& res) {
  auto id = ParseID(req.PathParam("id"));
  if (!id) http::WriteErr(res, 400, msg::kInvalidId);
  return id;
}

void AnswerLookupFailure(http::Response& res, const Error& error, std::string_view missing) {
  if (error.Is(ErrorKind::kNotFound)) return http::WriteErr(res, 404, missing);
  WriteError(res, error);
}

}  // namespace qv::api
