/*
 * Turns one GET into a fetch::Perform call with a fixed time limit and a body filter, then folds
 * its failure kinds into a Result. A completed exchange counts as success whatever its status, so
 * a caller must still compare the status with 200: a 404 comes back as a value, with nothing sent
 * to the sink.
 */
#include "connector/release_transport.h"

#include "core/messages.h"
#include "core/text.h"
#include "fetch/fetch.h"

namespace qv::connector {

namespace {

constexpr std::chrono::seconds kTimeLimit{180};

}  // namespace

Result<long> CurlReleaseTransport::Get(const std::string& url, const HeaderList& headers,
                                       std::uint64_t max_bytes, const BodySink& sink) {
  fetch::Options options;
  options.timeout = kTimeLimit;
  options.follow_redirects = true;
  options.max_answer_bytes = max_bytes;
  // Only a 200 answer is the metadata or the download; an error page is read and dropped.
  const fetch::BodySink only_ok = [&sink](long status, std::string_view piece) {
    // Answering true for other statuses lets the transfer run to its end, so the caller gets the
    // status instead of a refusal.
    return status != 200 || sink(piece);
  };
  const fetch::Reply reply = fetch::Perform({"GET", url, headers, std::nullopt}, options, only_ok);
  switch (reply.failure) {
    case fetch::Failure::kNone:
      return reply.status;
    case fetch::Failure::kBadHeader:
      return Fail("header holds a line break");
    case fetch::Failure::kNoHandle:
      return Fail("libcurl cannot be initialised");
    case fetch::Failure::kOutOfMemory:
      return Fail("out of memory");
    case fetch::Failure::kTooLarge:
      return Fail(AnswerTooLarge(max_bytes));
    case fetch::Failure::kRefused:
      return Fail(msg::kDownloadWriteFailed);
    default:
      return Fail(reply.detail);
  }
}

}  // namespace qv::connector
