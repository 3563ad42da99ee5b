#include "cf/transport.h"

#include <fmt/core.h>

#include "core/text.h"
#include "fetch/fetch.h"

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

}  // namespace

Result<HttpResponse> Perform(const HttpRequest& request) {
  static const fetch::Options options = CloudflareOptions();
  fetch::Reply reply = fetch::Perform(request, options);
  switch (reply.failure) {
    case fetch::Failure::kNone:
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
