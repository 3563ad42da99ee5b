#include "api/error_status.h"

#include "http/json_answer.h"

namespace qv::api {

unsigned StatusOf(const Error& error, unsigned untyped) {
  // Upstream first: a remote "not found" is Cloudflare's answer, not a missing object here.
  static constexpr std::pair<ErrorKind, unsigned> kStatuses[] = {
      {ErrorKind::kUpstream, 400},        {ErrorKind::kBusy, 503},
      {ErrorKind::kNotFound, 404},        {ErrorKind::kDuplicate, 409},
      {ErrorKind::kUnauthenticated, 401}, {ErrorKind::kForbidden, 403},
      {ErrorKind::kInvalid, 400},
  };
  for (const auto& [kind, status] : kStatuses) {
    if (error.Is(kind)) return status;
  }
  return untyped;
}

void WriteError(http::Response& res, const Error& error, unsigned untyped) {
  http::WriteErr(res, StatusOf(error, untyped), error.text());
}

}  // namespace qv::api
