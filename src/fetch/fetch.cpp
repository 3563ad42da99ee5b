/*
 * Runs one HTTP exchange on a libcurl handle and sorts its outcome into a Reply. Perform checks
 * the headers, takes a handle, applies the request and options, and gives the callbacks a Transfer
 * that lives on its stack while curl_easy_perform runs. OnBody sets a flag there before it aborts,
 * because libcurl reports both of its reasons as the same write error. Perform therefore looks at
 * those flags before it lets FailureOf translate the code.
 */
#include "fetch/fetch.h"

#include <array>

#include "fetch/easy_handle.h"

namespace qv::fetch {
namespace {

using Clock = std::chrono::steady_clock;

// What the callbacks see of one exchange.
struct Transfer {
  CURL* handle = nullptr;
  const BodySink* sink = nullptr;  // none: the body goes to `body`
  std::string* body = nullptr;     // filled when there is no sink
  std::optional<std::uint64_t> max_bytes;
  std::uint64_t received = 0;  // of the current answer (each redirect starts anew)
  bool refused = false;        // the sink asked to stop
  bool too_large = false;      // the answer passed max_bytes
};

// Each answer of a chain of redirects starts with its status line.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  // libcurl passes one header line per call, so a status line marks a new answer. Without the
  // reset, the bytes counted for an earlier answer would use up the cap of the next.
  if (std::string_view(data, n).starts_with("HTTP/")) static_cast<Transfer*>(user)->received = 0;
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  // The piece is counted before it is delivered, so one that crosses the cap is dropped whole:
  // with a cap of 10 and 6 bytes received, a piece of 5 makes 11 and the caller keeps the first 6.
  t->received += n;
  if (t->max_bytes && t->received > *t->max_bytes) {
    t->too_large = true;
    return 0;  // anything but n makes libcurl abort the transfer
  }
  if (t->sink == nullptr) {
    t->body->append(data, n);
    return n;
  }
  // curl_easy_getinfo writes a long through this pointer; a narrower type would be overrun.
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  if (!(*t->sink)(status, std::string_view(data, n))) {
    t->refused = true;
    return 0;
  }
  return n;
}

// A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which FailureOf maps to
// kCancelled. The flag is atomic, so another thread may set it during the transfer.
int OnProgress(void* cancel, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(cancel)->load() ? 1 : 0;
}

bool HasLineBreak(std::string_view value) {
  // The explicit length of 3 keeps the NUL in the search set; as a plain C string it would end
  // after the line feed.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The write error caused by OnBody has no case here and would come out as kOther, so callers must
// check the Transfer flags first.
Failure FailureOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_CONNECT:
      return Failure::kCannotConnect;
    case CURLE_OPERATION_TIMEDOUT:
      return Failure::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
      return Failure::kCannotResolve;
    case CURLE_PEER_FAILED_VERIFICATION:
      return Failure::kCertificate;
    case CURLE_SSL_CONNECT_ERROR:
      return Failure::kTlsHandshake;
    case CURLE_GOT_NOTHING:
      return Failure::kNoAnswer;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return Failure::kNotHttp;
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return Failure::kConnectionBroken;
    case CURLE_ABORTED_BY_CALLBACK:
      return Failure::kCancelled;
    default:
      return Failure::kOther;
  }
}

// The request's own settings: URL, method and body.
void SetRequest(CURL* h, const Request& request) {
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // NOBODY alone makes the request a HEAD, and returning here means that a body set in the request
  // is ignored.
  if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    return;
  }
  if (request.body || request.method == "POST") {
    // libcurl reads the body during perform; it stays alive in `request`.
    const char* data = request.body ? request.body->c_str() : "";
    const std::size_t size = request.body ? request.body->size() : 0;
    // With the size given, libcurl does not measure the body with strlen, so one that holds NUL
    // bytes is sent whole.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, data);
  }
  // CUSTOMREQUEST replaces only the method word. A PUT with a body is thus set up as a POST by the
  // fields above and renamed, and a DELETE without one is a renamed GET.
  if (request.method != "GET" && request.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
}

void SetOptions(CURL* h, const Options& options) {
  // Keeps libcurl from using signals for time-outs, which are process-wide and unfit for several
  // threads. The option call is variadic and converts nothing, so numbers must be passed as long,
  // hence 1L.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this list a redirect would be held to libcurl's own default set of schemes, not to the
  // two allowed here.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options.timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout.count()));
  }
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
  if (options.follow_redirects) curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // Two separate checks: the first covers the certificate chain, the second whether the
  // certificate names the host.
  if (!options.verify_tls) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
  // The pattern "*" matches every host, so proxy variables in the environment have no effect.
  if (!options.environment_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  if (options.reuse == Reuse::kNever) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  if (options.max_answer_bytes) {
    // Refuses an announced length over the cap before any of the body is read.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(*options.max_answer_bytes));
  }
  if (!options.unix_socket.empty()) {
    curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, options.unix_socket.c_str());
  }
  if (options.connect_only) curl_easy_setopt(h, CURLOPT_CONNECT_ONLY, 1L);
  if (options.cancel != nullptr) {
    // libcurl calls the progress function only when NOPROGRESS is off, and it is on by default.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, const_cast<std::atomic<bool>*>(options.cancel));
  }
}

Reply Failed(Failure failure) {
  Reply reply;
  reply.failure = failure;
  return reply;
}

}  // namespace

Reply Perform(const Request& request, const Options& options, const BodySink& sink) {
  // All headers are checked before a handle is taken. A line break inside a value would end its
  // line and let the rest pass as a header of its own.
  for (const auto& [name, value] : request.headers) {
    if (HasLineBreak(name) || HasLineBreak(value)) {
      Reply reply = Failed(Failure::kBadHeader);
      reply.bad_header = name;
      return reply;
    }
  }
  EasyHandle handle(options.reuse == Reuse::kPooled);
  CURL* h = handle.get();
  if (h == nullptr) return Failed(Failure::kNoHandle);
  for (const auto& [name, value] : request.headers) {
    if (!handle.AddHeader(name, value)) return Failed(Failure::kOutOfMemory);
  }
  handle.SetHeaders();

  Reply reply;
  // An empty std::function becomes a null sink, which sends the body to reply.body. The fields not
  // listed keep their defaults.
  Transfer transfer{h, sink ? &sink : nullptr, &reply.body, options.max_answer_bytes};
  // Zeroed because libcurl may fail without writing a message; an empty first byte then selects
  // the code's text as the detail.
  std::array<char, CURL_ERROR_SIZE> error{};
  SetRequest(h, request);
  SetOptions(h, options);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);

  const auto start = Clock::now();
  const CURLcode code = curl_easy_perform(h);
  reply.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // Two ways to pass the cap: OnBody counted too many bytes, or libcurl refused the announced
  // length. This comes first because the former also arrives as a failed code.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    reply.failure = Failure::kTooLarge;
  } else if (code != CURLE_OK) {
    reply.failure = transfer.refused ? Failure::kRefused : FailureOf(code);
    reply.code_text = curl_easy_strerror(code);
    reply.detail = error[0] != '\0' ? std::string(error.data()) : reply.code_text;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &reply.os_errno);
  }
  return reply;
}

}  // namespace qv::fetch
