/*
 * Fetches one HTTP answer over a unix stream socket. GetBody opens a connection, sends the
 * request, then feeds what ReadSome appends to a pending buffer into the parser until the answer
 * is complete, the peer closes or the time runs out. UnixConnection owns the descriptor, with -1
 * for none, so every return path closes it.
 */
#include "docker/unix_http.h"

#include <fmt/core.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstring>

namespace qv::docker {

namespace http = boost::beast::http;

namespace {

// An answer with a longer body makes the parser report an error, which GetBody returns as a
// failure.
constexpr size_t kMaxListBody = 16 * 1024 * 1024;

std::string Reason(int err) { return std::strerror(err); }

}  // namespace

Result<UnixConnection> UnixConnection::Open(const std::string& path) {
  // The limit keeps the copy below inside sun_path and leaves its last byte zero, as addr starts
  // zeroed: a path of 107 bytes still ends in NUL.
  if (path.empty() || path.size() > kMaxSocketPath) {
    return Fail(fmt::format("socket path too long or empty: {}", path));
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(fmt::format("socket: {}", Reason(errno)));
  // From here conn owns the descriptor, so a failed connect closes it on return.
  UnixConnection conn(fd);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(fmt::format("{}: {}", path, Reason(errno)));
  }
  return conn;
}

UnixConnection& UnixConnection::operator=(UnixConnection&& other) noexcept {
  if (this != &other) {
    // The descriptor held so far must be closed before it is overwritten, or it would leak; the
    // self check keeps a move onto itself from closing the live one.
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

UnixConnection::~UnixConnection() {
  if (fd_ >= 0) ::close(fd_);
}

Status UnixConnection::SendGet(std::string_view target) {
  // The daemon ignores Host but HTTP/1.1 requires one.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: docker\r\nUser-Agent: quorvane\r\n"
                  "Accept: application/json\r\n\r\n",
                  target);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that could end the
    // process. A send may also take only part of the request, so the loop goes on from the first
    // unsent byte.
    ssize_t n = ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(fmt::format("send: {}", Reason(errno)));
    sent += static_cast<size_t>(n);
  }
  return {};
}

Result<UnixConnection::Read> UnixConnection::ReadSome(std::string& out,
                                                      std::chrono::milliseconds wait) {
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait forever; GetBody passes only positive waits.
  int ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  // An interrupted wait counts as idle, so the caller works out the time left before it waits
  // again.
  if (ready < 0 && errno == EINTR) return Read::kIdle;
  if (ready < 0) return Fail(fmt::format("poll: {}", Reason(errno)));
  if (ready == 0) return Read::kIdle;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return Read::kIdle;
  if (n < 0) return Fail(fmt::format("recv: {}", Reason(errno)));
  if (n == 0) return Read::kClosed;
  out.append(buf, static_cast<size_t>(n));
  return Read::kData;
}

Result<std::string> GetBody(const std::string& path, std::string_view target,
                            std::chrono::milliseconds deadline) {
  auto conn = UnixConnection::Open(path);
  if (!conn) return std::unexpected(conn.error());
  if (auto sent = conn->SendGet(target); !sent) return std::unexpected(sent.error());
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxListBody);
  // Eager parsing lets put go on into the body; otherwise it would stop once the header is
  // complete.
  parser.eager(true);
  const auto until = std::chrono::steady_clock::now() + deadline;
  std::string pending;
  bool closed = false;
  // The request does not ask the daemon to close, so the parser, not the end of the stream, tells
  // when the answer is complete.
  while (!parser.is_done()) {
    boost::system::error_code ec;
    if (!pending.empty()) {
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      // need_more only says that the buffered bytes end midway through an element; they stay in
      // pending and the next read extends them.
      if (ec && ec != http::error::need_more) return Fail(fmt::format("answer: {}", ec.message()));
      if (parser.is_done()) break;
      if (!ec && used > 0) continue;
    }
    if (closed) {
      // A body with neither a length nor chunks ends when the peer closes, so this may complete
      // the answer; one cut short gives an error instead.
      parser.put_eof(ec);
      if (ec) return Fail(fmt::format("answer: {}", ec.message()));
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // The time left is rounded down to whole milliseconds, so a remainder under 1 ms already
    // counts as timed out.
    if (left.count() <= 0) return Fail("answer: timed out");
    auto read = conn->ReadSome(pending, left);
    if (!read) return std::unexpected(read.error());
    closed = *read == UnixConnection::Read::kClosed;
  }
  auto& answer = parser.get();
  if (answer.result_int() != 200) {
    return Fail(fmt::format("HTTP {}: {}", answer.result_int(), answer.body().substr(0, 200)));
  }
  return std::move(answer.body());
}

}  // namespace qv::docker
