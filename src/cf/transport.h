// One HTTP exchange with the Cloudflare API, with the settings every call shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.h"
#include "fetch/fetch.h"

namespace qv::cf {

// Method ("GET", "POST", "PUT", "PATCH" or "DELETE"), URL, headers and an optional body.
using HttpRequest = fetch::Request;

struct HttpResponse {
  long status = 0;
  std::string body;
};

// The largest answer body Perform reads. The service's pages are far smaller; a
// larger answer is refused rather than held in memory.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{8} << 20;

// Sends `request` and reads the whole answer, through fetch::Perform.
//
// Every request has an overall limit of 45 seconds (connect, send, redirects
// and the whole body), follows redirects over http and https, verifies
// certificates against the system roots and honours the usual proxy
// environment variables. No User-Agent is set.
//
// Connections are kept alive and reused by later calls from any thread: idle
// easy handles (each with its open connection) wait in a process-wide pool,
// and a process-wide share handle holds the DNS cache and TLS sessions.
//
// Fails with the transport's own text (name resolution, connection, TLS, time
// limit), when a header value holds a line break, or with "<method> <url>: 应答过大
// （超过 8 MiB 上限）" when the answer announces or delivers more than
// kMaxAnswerBytes; such a transfer stops at once. Thread-safe.
//
// Every call is counted by method and `operation` (OperationOf the path), and so is
// every call that got no answer or an answer of status 400 or above.
[[nodiscard]] Result<HttpResponse> Perform(const HttpRequest& request,
                                           std::string_view operation = "other");

// The operation a path below the API base names, for counting calls: the path without its
// query, each segment that is not all lower-case letters and underscores (an id, a
// version) written "{id}": "/zones/3f…/dns_records?page=2" is "/zones/{id}/dns_records".
std::string OperationOf(std::string_view path);

}  // namespace qv::cf
