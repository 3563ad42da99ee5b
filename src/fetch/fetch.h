// One HTTP exchange over libcurl: the panel's only client of the outside world's HTTP.
//
// The Cloudflare API, the connector's release service and the health checks of local
// services all go through Perform; each states in Options what it needs (time limits,
// redirects, certificate checks, proxy, connection reuse, an answer size cap) and words
// a Failure in its own terms. libcurl itself stays inside this layer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::fetch {

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // name, value

struct Request {
  // "GET", "HEAD" (no body is read), "POST", "PUT", "PATCH" or "DELETE".
  std::string method = "GET";
  std::string url;  // http:// or https://; no other scheme is spoken
  HeaderList headers;
  // None: the request carries no body (a POST then sends an empty one).
  std::optional<std::string> body;
};

// How a connection is come by and what becomes of it after the exchange.
enum class Reuse {
  // A handle from a process-wide pool whose connection stays open for later exchanges
  // from any thread; name lookups and TLS sessions are shared between all pooled handles.
  kPooled,
  // A handle of its own, closed with everything it opened when the exchange ends.
  kOwn,
  // As kOwn, and no connection serves more than one request, redirects included.
  kNever,
};

struct Options {
  std::chrono::milliseconds timeout{0};          // the whole exchange; 0: no limit
  std::chrono::milliseconds connect_timeout{0};  // 0: libcurl's own (300 s)
  bool follow_redirects = false;                 // at most kMaxRedirects, http and https
  bool verify_tls = true;         // false: any certificate and host name are accepted
  bool environment_proxy = true;  // false: never through http_proxy and the like
  Reuse reuse = Reuse::kOwn;
  // Refuses an answer body that announces or delivers more than this many bytes; the
  // transfer stops before any byte past it reaches the caller.
  std::optional<std::uint64_t> max_answer_bytes;
  std::string unix_socket;    // set: the connection goes to this socket, not the URL's host
  bool connect_only = false;  // only connect; no request is sent
  // Polled during the exchange; once true, the exchange ends as kCancelled.
  const std::atomic<bool>* cancel = nullptr;
};

inline constexpr long kMaxRedirects = 10;

// Why an exchange ended without an answer.
enum class Failure {
  kNone,
  kNoHandle,       // libcurl could not be initialised or gave no handle
  kOutOfMemory,    // while building the header list
  kBadHeader,      // a header name or value holds CR, LF or NUL; nothing was sent
  kTooLarge,       // the answer passed Options::max_answer_bytes
  kRefused,        // the body sink asked to stop
  kCannotConnect,  // see Reply::os_errno for the operating system's reason
  kTimedOut,
  kCannotResolve,
  kCertificate,  // the peer's certificate or host name failed verification
  kTlsHandshake,
  kNoAnswer,          // the connection closed without a byte of answer
  kNotHttp,           // the answer was not HTTP, or the scheme is not spoken
  kConnectionBroken,  // sending or receiving failed midway
  kCancelled,
  kOther,  // any other transport failure; see Reply::detail
};

struct Reply {
  Failure failure = Failure::kNone;
  // The status of the last answer (after redirects); 0 when none arrived.
  long status = 0;
  std::string body;                      // the whole body, when Perform was given no sink
  std::chrono::milliseconds elapsed{0};  // time spent in the transfer itself
  // For transport failures: libcurl's own text (its detailed message when it has one,
  // else the description of its code), the description of the code alone, and the
  // operating system's errno of the last connection attempt (0 when none).
  std::string detail;
  std::string code_text;
  long os_errno = 0;
  // The offending header's name, for kBadHeader.
  std::string bad_header;

  bool ok() const { return failure == Failure::kNone; }
};

// Receives the body piece by piece with the status of the answer it belongs to;
// false stops the transfer (Failure::kRefused).
using BodySink = std::function<bool(long status, std::string_view piece)>;

// Sends `request` and reads the answer: into Reply::body without a `sink`, else piece
// by piece into `sink` (called on the calling thread). Any HTTP status is an answer;
// on failure Reply::failure says why and the rest of Reply what is known. Protocols
// are limited to http and https, signals are never used, no User-Agent is set unless
// `request` has one. Thread-safe; `request`, `options` and `sink` must outlive the call.
[[nodiscard]] Reply Perform(const Request& request, const Options& options,
                            const BodySink& sink = nullptr);

}  // namespace qv::fetch
