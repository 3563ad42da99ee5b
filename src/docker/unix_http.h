// HTTP/1.1 over a local (unix) stream socket, as the Docker Engine API speaks it: one
// GET per connection, the answer read through Beast's parser as the bytes arrive, with
// every wait bounded so that a silent daemon never pins the caller.
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::docker {

// The longest path a unix socket address holds (sun_path, its closing NUL left out).
inline constexpr size_t kMaxSocketPath = 107;

class UnixConnection {
 public:
  // Connects to the socket at `path`; fails with the path and the system's reason.
  [[nodiscard]] static Result<UnixConnection> Open(const std::string& path);
  UnixConnection(UnixConnection&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UnixConnection& operator=(UnixConnection&& other) noexcept;
  UnixConnection(const UnixConnection&) = delete;
  UnixConnection& operator=(const UnixConnection&) = delete;
  ~UnixConnection();

  // Sends "GET target" with the headers the daemon expects.
  [[nodiscard]] Status SendGet(std::string_view target);

  enum class Read { kData, kClosed, kIdle };
  // Waits up to `wait` for bytes and appends what arrived to `out`: kData, kClosed when
  // the peer closed the connection, kIdle when nothing came in time. Fails on a socket
  // error.
  [[nodiscard]] Result<Read> ReadSome(std::string& out, std::chrono::milliseconds wait);

 private:
  explicit UnixConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// GET `target` on the socket at `path`; the body of a 200 answer. Another status fails
// with the status and the daemon's message; the whole exchange is given `deadline`.
[[nodiscard]] Result<std::string> GetBody(const std::string& path, std::string_view target,
                                          std::chrono::milliseconds deadline);

}  // namespace qv::docker
