#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>

#include "core/text.h"

namespace qv::testing {

namespace {

// A header value without the optional white space (spaces and tabs) around it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

// The first match wins, with names compared without regard to case. An absent header and an empty
// one both give ""; HasHeader tells them apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Keeps repeated headers as separate values in the order they arrived, which matters for fields
// such as Set-Cookie that cannot be joined.
std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

// The last argument turns parse exceptions off: a body that is not JSON yields a discarded value,
// for which is_object() is false, so ErrorText can call this on any body.
nlohmann::json HttpResponse::Json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResponse::ErrorText() const {
  auto j = Json();
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
  return {};
}

// Works on a copy, so the client it is called on keeps its own defaults, and calls can be chained
// to add several headers.
HttpClient HttpClient::WithHeader(std::string name, std::string value) const {
  HttpClient copy = *this;
  copy.defaults_.emplace_back(std::move(name), std::move(value));
  return copy;
}

namespace {

using Clock = std::chrono::steady_clock;

// A connected socket to 127.0.0.1, plain or wrapped in TLS, whose every wait ends at one
// deadline for the whole exchange.
class Connection {
 public:
  explicit Connection(Clock::time_point deadline) : deadline_(deadline) {}
  // Runs after a failure at any step, so it releases just what was made. SSL_free comes first
  // because the session uses both the context and the descriptor; SSL_set_fd leaves closing the
  // descriptor to this class.
  ~Connection() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "" or why not ("Connection refused", "timed out").
  std::string Connect(uint16_t port) {
    // Non-blocking, so that connect, send and receive return at once and all the waiting happens
    // in Wait, under the deadline.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd_ < 0) return std::strerror(errno);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      if (errno != EINPROGRESS) return std::strerror(errno);
      if (!Wait(POLLOUT)) return "timed out";
      // A socket turns writable when the connect fails as well as when it succeeds; SO_ERROR tells
      // which, for instance ECONNREFUSED when nobody listens on the port.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) return std::strerror(err);
    }
    const int one = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {};
  }

  // TLS over the connected socket, trusting only `ca_file` and a certificate naming
  // 127.0.0.1; "" or why the handshake failed.
  std::string Handshake(const std::string& ca_file) {
    // Must follow a successful Connect, since the session is bound to fd_. Once ssl_ is set, Send
    // and Receive go through TLS.
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return TlsError();
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    // A CA file that cannot be loaded is not reported here: no CA is trusted then, so the
    // handshake fails on verification. Its queued error is cleared to keep it out of later TLS
    // results.
    if (SSL_CTX_load_verify_locations(ctx_, ca_file.c_str(), nullptr) != 1) ERR_clear_error();
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) return TlsError();
    // Has to be set before SSL_connect, which checks it along with the chain. It matches the
    // certificate's IP address entries, not its DNS names.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
    for (;;) {
      const int r = SSL_connect(ssl_);
      if (r == 1) return {};
      const int why = SSL_get_error(ssl_, r);
      if (why == SSL_ERROR_WANT_READ && Wait(POLLIN)) continue;
      if (why == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) continue;
      // Reached with a WANT code only after Wait gave up, since a successful wait has already
      // continued the loop.
      if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) return "timed out";
      // The verification result names the cause, such as an expired certificate, where the error
      // queue would only say that verification failed.
      const long verified = SSL_get_verify_result(ssl_);
      if (verified != X509_V_OK) return X509_verify_cert_error_string(verified);
      return TlsError();
    }
  }

  // "" once every byte is sent, else why not.
  std::string Send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n;
      if (ssl_) {
        // After a WANT code the loop repeats this call with `bytes` unchanged, as OpenSSL requires
        // of a retried write.
        n = SSL_write(ssl_, bytes.data(), int(bytes.size()));
        if (n <= 0) {
          const int why = SSL_get_error(ssl_, int(n));
          if ((why == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)) ||
              (why == SSL_ERROR_WANT_READ && Wait(POLLIN)))
            continue;
          return why == SSL_ERROR_WANT_WRITE || why == SSL_ERROR_WANT_READ ? "timed out"
                                                                           : TlsError();
        }
      } else {
        // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error; otherwise SIGPIPE
        // would end the test process.
        n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          if (err != EAGAIN && err != EWOULDBLOCK) return std::strerror(err);
          if (!Wait(POLLOUT)) return "timed out";
          continue;
        }
      }
      bytes.remove_prefix(size_t(n));
    }
    return {};
  }

  // Appends what arrives to `into`: the count, 0 at the end of the stream, or nullopt
  // with `error` set.
  std::optional<size_t> Receive(std::string& into, std::string& error) {
    char buf[16384];
    for (;;) {
      ssize_t n;
      if (ssl_) {
        n = SSL_read(ssl_, buf, sizeof buf);
        if (n <= 0) {
          const int why = SSL_get_error(ssl_, int(n));
          if (why == SSL_ERROR_ZERO_RETURN) return 0;
          if ((why == SSL_ERROR_WANT_READ && Wait(POLLIN)) ||
              (why == SSL_ERROR_WANT_WRITE && Wait(POLLOUT)))
            continue;
          if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            error = "timed out";
          } else if (why == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
            return 0;  // closed without close_notify, as many servers do
          } else {
            error = TlsError();
          }
          return std::nullopt;
        }
      } else {
        n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) {
          const int err = errno;
          if (err == EINTR) continue;
          // A reset counts as the end of the stream. ReadAnswer then decides whether that is a
          // failure: it is inside a head, a chunk or a counted body, but not in a body without a
          // length.
          if (err == ECONNRESET) return 0;
          if (err == EAGAIN || err == EWOULDBLOCK) {
            if (Wait(POLLIN)) continue;
            error = "timed out";
          } else {
            error = std::strerror(err);
          }
          return std::nullopt;
        }
      }
      into.append(buf, size_t(n));
      return size_t(n);
    }
  }

 private:
  // Whether the socket became ready for `events` before the deadline.
  bool Wait(short events) const {
    for (;;) {
      // Recomputed on every turn, so a poll interrupted by a signal resumes with the time left,
      // not a full wait. Less than one millisecond left rounds to 0 and counts as timed out.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, events, 0};
      const int r = ::poll(&p, 1, int(left.count()));
      if (r > 0) return true;
      if (r == 0 || errno != EINTR) return false;
    }
  }

  static std::string TlsError() {
    const unsigned long code = ERR_get_error();
    // Only the oldest error is reported, and the rest are dropped: SSL_get_error looks at this
    // queue, so leftovers would distort the next call's result.
    ERR_clear_error();
    if (code == 0) return "TLS failure";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
  }

  Clock::time_point deadline_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// Reads one answer: the head, then a body framed by its length, by chunks, or by the end
// of the stream. No body is read for HEAD, 1xx, 204 and 304.
HttpResponse ReadAnswer(Connection& conn, bool head) {
  // A failed read leaves no half answer behind: status 0 and why.
  const auto fail = [](std::string why) {
    HttpResponse failed;
    failed.error = "read: " + why;
    return failed;
  };
  HttpResponse out;
  std::string data;
  std::string error;
  size_t head_end;
  // A read may bring body bytes along with the head; they stay in `data` and become the start of
  // `rest` below.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    auto got = conn.Receive(data, error);
    if (!got) return fail(error);
    if (*got == 0) return fail("end of stream");
  }
  // Keeps the CRLF of the last header line, so every line in the view ends with one and the
  // searches for it below always succeed.
  std::string_view lines(data.data(), head_end + 2);
  const size_t status_end = lines.find("\r\n");
  std::string_view status_line = lines.substr(0, status_end);
  // "HTTP/1.1 200 OK"
  if (!status_line.starts_with("HTTP/1.") || status_line.size() < 12 ||
      std::from_chars(status_line.data() + 9, status_line.data() + 12, out.status).ec !=
          std::errc{}) {
    return fail("bad status line");
  }
  std::optional<uint64_t> length;
  bool chunked = false;
  for (size_t at = status_end + 2; at < lines.size();) {
    const size_t eol = lines.find("\r\n", at);
    std::string_view line = lines.substr(at, eol - at);
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    out.headers.emplace_back(std::string(name), std::string(value));
    if (EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      if (std::from_chars(value.data(), value.data() + value.size(), n).ec == std::errc{}) {
        length = n;
      }
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Looks at the end of the list, where chunked must stand: "gzip, chunked" has 13 characters,
      // and the last 7 match.
      chunked = value.size() >= 7 && EqualFold(value.substr(value.size() - 7), "chunked");
    }
  }
  std::string rest = data.substr(head_end + 4);
  if (head || out.status / 100 == 1 || out.status == 204 || out.status == 304) return out;
  // More of the body, which must come: false (with `error` set) when it does not.
  const auto more = [&] {
    auto got = conn.Receive(rest, error);
    if (got && *got == 0) error = "partial message";
    return got && *got > 0;
  };
  // Checked before the length, so chunked framing wins when an answer carries both headers.
  if (chunked) {
    // `at` is an offset, not a pointer, because more() can reallocate `rest`. For
    // "5\r\nhello\r\n0\r\n\r\n": the size line ends at 1, the data starts at 3, ten bytes are
    // needed, and `at` moves to 10, where size 0 ends the body.
    for (size_t at = 0;;) {
      size_t eol;
      while ((eol = rest.find("\r\n", at)) == std::string::npos) {
        if (!more()) return fail(error);
      }
      size_t size = 0;
      // Parsing stops at the first character that is not a hex digit, so a chunk extension after
      // the size is ignored.
      std::from_chars(rest.data() + at, rest.data() + eol, size, 16);
      at = eol + 2;
      if (size == 0) return out;  // trailers, if any, are not read
      while (rest.size() < at + size + 2) {
        if (!more()) return fail(error);
      }
      out.body.append(rest, at, size);
      at += size + 2;
    }
  }
  if (length) {
    while (rest.size() < *length) {
      if (!more()) return fail(error);
    }
    // Cuts off anything that arrived beyond the announced length.
    rest.resize(*length);
  } else {
    // No length: the body runs to the end of the stream.
    for (;;) {
      auto got = conn.Receive(rest, error);
      if (!got) return fail(error);
      if (*got == 0) break;
    }
  }
  out.body = std::move(rest);
  return out;
}

}  // namespace

HttpResponse HttpClient::Do(std::string_view method, std::string_view target, std::string_view body,
                            const HeaderList& headers) const {
  // The request is ready before the connection opens, so that it follows the connect at
  // once, as a browser's does: a server at its connection cap judges a silent newcomer.
  std::string host = "127.0.0.1:" + std::to_string(port_);
  HeaderList fields;
  // These methods send a Content-Length even for an empty body, so a bare POST carries
  // "Content-Length: 0".
  const bool payload = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  // Defaults go first, and a name in both lists is sent twice; only Host is replaced, by the last
  // one given.
  for (const auto* list : {&defaults_, &headers}) {
    for (const auto& [k, v] : *list) {
      // A Host of the caller's replaces the default one (a request forwarded by the
      // connector names the public hostname).
      if (EqualFold(k, "Host")) {
        host = v;
      } else if (!payload ||
                 !(EqualFold(k, "Content-Length") || EqualFold(k, "Transfer-Encoding"))) {
        fields.emplace_back(k, v);
      }
    }
  }
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  // Connection: close has the server end the stream after its answer, which is how a body without
  // a length finishes.
  request.append("Host: ").append(host).append("\r\nConnection: close\r\n");
  for (const auto& [k, v] : fields) request.append(k).append(": ").append(v).append("\r\n");
  if (payload)
    request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  request.append("\r\n").append(body);

  HttpResponse out;
  // The timeout starts here and is shared by all the steps below, not granted to each.
  Connection conn(Clock::now() + timeout_);
  if (std::string why = conn.Connect(port_); !why.empty()) {
    out.error = "connect: " + why;
    return out;
  }
  if (!ca_file_.empty()) {
    if (std::string why = conn.Handshake(ca_file_); !why.empty()) {
      out.error = "handshake: " + why;
      return out;
    }
  }
  if (std::string why = conn.Send(request); !why.empty()) {
    out.error = "write: " + why;
    return out;
  }
  return ReadAnswer(conn, method == "HEAD");
}

int RawReply::Status() const {
  // "HTTP/1.1 400 Bad Request"
  if (data.rfind("HTTP/1.", 0) != 0 || data.size() < 12) return 0;
  return std::atoi(data.substr(9, 3).c_str());
}

RawReply RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
  return RawExchange(port, std::vector<std::string>{std::string(bytes)}, {}, wait);
}

// `wait` limits each wait for room to send and then, counted afresh, the whole reading phase.
// `pause` follows each piece, the last included.
RawReply RawExchange(uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause, std::chrono::milliseconds wait) {
  RawReply out;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return out;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    out.closed = true;
    return out;
  }
  // Without Nagle's delay each piece leaves at once, so the server can see the pieces arrive
  // separately.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool stopped = false;
  for (const std::string& bytes : pieces) {
    for (size_t sent = 0; !stopped && sent < bytes.size();) {
      // Watches for input too: once the server answers or hangs up, the remaining pieces are
      // skipped and reading begins.
      pollfd p{fd, POLLOUT | POLLIN, 0};
      stopped = ::poll(&p, 1, int(wait.count())) <= 0 ||
                (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;  // the server answered early
      if (stopped) break;
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      stopped = n <= 0;
      if (n > 0) sent += size_t(n);
    }
    if (stopped) break;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // errno is consulted only when recv failed. If the deadline ends the loop instead, `closed`
      // is left unset, which shows the server kept the connection open.
      out.closed = n == 0 || errno == ECONNRESET || errno == EPIPE;
      break;
    }
    out.data.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back with
// getsockname. Returns 0 on failure. The socket is closed before returning, so the port is not
// reserved for the caller.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::testing
