/*
 * Runs one API call through the fetch layer, counts it, and turns the reply into a response or an
 * error text. The counters are labelled with an operation name from the caller; OperationOf
 * derives such a name from a path by replacing id-like segments, so calls on different zones can
 * share one label.
 */
#include "cf/transport.h"

#include <fmt/core.h>

#include <algorithm>

#include "core/text.h"
#include "fetch/fetch.h"
#include "metrics/panel_metrics.h"

namespace qv::cf {
namespace {

constexpr std::chrono::milliseconds kTimeout{45'000};

fetch::Options CloudflareOptions() {
  fetch::Options options;
  options.timeout = kTimeout;
  options.follow_redirects = true;
  options.reuse = fetch::Reuse::kPooled;
  options.max_answer_bytes = kMaxAnswerBytes;
  return options;
}

bool IsWord(std::string_view segment) {
  if (segment.empty()) return false;
  for (char c : segment) {
    if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
  }
  return true;
}

}  // namespace

std::string OperationOf(std::string_view path) {
  // Without a '?' find gives npos, and substr then keeps the whole path.
  path = path.substr(0, path.find('?'));
  std::string out;
  while (!path.empty()) {
    if (path.front() == '/') {
      out += '/';
      path.remove_prefix(1);
      continue;
    }
    // The last segment may have no slash after it; min then turns npos into the remaining length.
    const size_t end = std::min(path.find('/'), path.size());
    const std::string_view segment = path.substr(0, end);
    out += IsWord(segment) ? segment : std::string_view("{id}");
    path.remove_prefix(end);
  }
  return out;
}

Result<HttpResponse> Perform(const HttpRequest& request, std::string_view operation) {
  // Built once, on the first call; C++ makes this initialisation thread-safe.
  static const fetch::Options options = CloudflareOptions();
  fetch::Reply reply = fetch::Perform(request, options);
  metrics::CloudflareCalls().Add({request.method, operation});
  if (reply.failure != fetch::Failure::kNone || reply.status >= 400) {
    metrics::CloudflareFailures().Add({request.method, operation});
  }
  switch (reply.failure) {
    case fetch::Failure::kNone:
      // A status of 400 or above is counted as a failure above yet still returned as a response,
      // so the caller must look at the status.
      return HttpResponse{reply.status, std::move(reply.body)};
    case fetch::Failure::kBadHeader:
      return Fail(fmt::format("invalid header field value for \"{}\"", reply.bad_header));
    case fetch::Failure::kNoHandle:
      return Fail("curl: cannot create a handle");
    case fetch::Failure::kOutOfMemory:
      return Fail("curl: out of memory");
    case fetch::Failure::kTooLarge:
      return Fail(
          fmt::format("{} {}: {}", request.method, request.url, AnswerTooLarge(kMaxAnswerBytes)));
    default:
      return Fail(fmt::format("{} {}: {}", request.method, request.url, reply.detail));
  }
}

}  // namespace qv::cf
