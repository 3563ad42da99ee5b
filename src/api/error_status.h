// The one place where an error's kind becomes an HTTP status.
#pragma once

#include "core/error.h"
#include "http/message.h"

namespace qv::api {

// The status of a failed operation, by the first kind that applies:
//   upstream (Cloudflare, the release server)  400 — a failed call to Cloudflare is the
//                                              operator's to fix (token, permission, input),
//                                              and the console shows its text
//   busy 503, not found 404, duplicate 409, unauthenticated 401, forbidden 403, invalid 400;
// an error of no kind (the store, the system) gets `untyped`, 500 unless the endpoint
// says otherwise.
unsigned StatusOf(const Error& error, unsigned untyped = 500);

// Answers {"error": error.text()} with StatusOf(error, untyped).
void WriteError(http::Response& res, const Error& error, unsigned untyped = 500);

}  // namespace qv::api
