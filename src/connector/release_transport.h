// HTTP GETs for the connector's release metadata and its download.
//
// An interface so that tests can fail a lookup or cut a download short on demand;
// CurlReleaseTransport is the real one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::connector {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
// Receives the body of a 200 answer piece by piece; false stops the transfer.
using BodySink = std::function<bool(std::string_view)>;

class ReleaseTransport {
 public:
  virtual ~ReleaseTransport() = default;
  // GETs `url` with `headers`, following redirects. Returns the final status; the body
  // goes to `sink` only when that status is 200 (other bodies are dropped). Fails with
  // the transport's own text, also when the body ends early or `sink` refused it, and
  // with "应答过大（超过 8 MiB 上限）" (or "<n> 字节上限") as soon as an answer announces or
  // delivers more than `max_bytes`, before any byte past the limit reaches `sink`.
  [[nodiscard]] virtual Result<long> Get(const std::string& url, const HeaderList& headers,
                                         std::uint64_t max_bytes, const BodySink& sink) = 0;
};

// Through fetch::Perform: 180 seconds for each whole request, redirects over http and
// https (at most ten), certificates checked against the system roots, proxy variables
// honoured, a connection of its own for each request.
class CurlReleaseTransport final : public ReleaseTransport {
 public:
  Result<long> Get(const std::string& url, const HeaderList& headers, std::uint64_t max_bytes,
                   const BodySink& sink) override;
};

}  // namespace qv::connector
