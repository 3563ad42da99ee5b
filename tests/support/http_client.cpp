#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace qv::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
namespace ssl = net::ssl;

namespace {

// Ignores ASCII letter case only, so "Set-Cookie" equals "set-cookie". The views are rebuilt from
// pointer and length because Beast's string view need not be the same type as std::string_view.
bool SameName(std::string_view a, std::string_view b) {
  return beast::iequals(beast::string_view(a.data(), a.size()),
                        beast::string_view(b.data(), b.size()));
}

// Runs one asynchronous operation to completion so the stream's deadline applies.
template <class Start>
beast::error_code RunOne(net::io_context& ioc, Start start) {
  // Holds until the handler stores the real outcome; run() returns once the operation has no work
  // left.
  beast::error_code result = net::error::would_block;
  start([&](beast::error_code ec, auto&&...) { result = ec; });
  // A finished run() leaves the context stopped, and the next run() would return at once without
  // this. One context serves connect, handshake, write and read in turn.
  ioc.restart();
  ioc.run();
  return result;
}

}  // namespace

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpResponse::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (SameName(k, name)) out.push_back(v);
  }
  return out;
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (SameName(h.first, name)) return true;
  }
  return false;
}

nlohmann::json HttpResponse::Json() const { return nlohmann::json::parse(body, nullptr, false); }

std::string HttpResponse::ErrorText() const {
  auto j = Json();
  // A body that is not JSON parses to a discarded value, which is no object, so it ends in "" like
  // an object without a string "error".
  if (j.is_object() && j.contains("error") && j["error"].is_string()) return j["error"];
  return {};
}

HttpClient HttpClient::WithHeader(std::string name, std::string value) const {
  HttpClient copy = *this;
  // Appended, not replaced: adding one name twice sends both lines, in the order added. Host is
  // the exception, see Do.
  copy.defaults_.emplace_back(std::move(name), std::move(value));
  return copy;
}

namespace {

// One request and its answer over a connected `stream` (plain or TLS).
template <class Stream>
HttpResponse Exchange(net::io_context& ioc, Stream& stream,
                      const bhttp::request<bhttp::string_body>& req, bool head) {
  HttpResponse out;
  if (auto ec = RunOne(ioc, [&](auto done) { bhttp::async_write(stream, req, done); })) {
    out.error = "write: " + ec.message();
    return out;
  }
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts Beast's default size limit, past which a large body would be reported as a read error.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a Content-Length with no body behind it; without the skip the
  // parser would wait for those bytes until the deadline.
  if (head) parser.skip(true);
  if (auto ec = RunOne(ioc, [&](auto done) { bhttp::async_read(stream, buffer, parser, done); })) {
    out.error = "read: " + ec.message();
    return out;
  }
  auto& res = parser.get();
  out.status = int(res.result_int());
  for (const auto& field : res) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(res.body());
  return out;
}

}  // namespace

HttpResponse HttpClient::Do(std::string_view method, std::string_view target, std::string_view body,
                            const HeaderList& headers) const {
  HttpResponse out;
  // The request is ready before the connection opens, so that it follows the connect at
  // once, as a browser's does: a server at its connection cap judges a silent newcomer.
  bhttp::request<bhttp::string_body> req;
  req.method_string(beast::string_view(method.data(), method.size()));
  req.target(beast::string_view(target.data(), target.size()));
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port_));
  req.set(bhttp::field::connection, "close");
  // Defaults go first and the call's own headers second, so a Host given with the call wins over
  // one in the defaults.
  for (const auto* list : {&defaults_, &headers}) {
    // A Host of the caller's replaces the default one (a request forwarded by the
    // connector names the public hostname).
    for (const auto& [k, v] : *list) {
      if (beast::iequals(k, "Host")) {
        req.set(bhttp::field::host, v);
      } else {
        // insert keeps earlier fields of the same name, so repeated headers all reach the server;
        // set would leave only the last.
        req.insert(k, v);
      }
    }
  }
  req.body() = std::string(body);
  // Sets Content-Length. POST, PUT and PATCH get "Content-Length: 0" even for an empty body, while
  // a GET without a body carries no length at all.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.prepare_payload();
  }
  net::io_context ioc;
  beast::tcp_stream plain(ioc);
  // One deadline for the connect, write and read together, not a fresh allowance for each. It
  // binds only asynchronous operations, hence RunOne.
  plain.expires_after(timeout_);
  tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port_);
  if (auto ec = RunOne(ioc, [&](auto done) { plain.async_connect(endpoint, done); })) {
    out.error = "connect: " + ec.message();
    return out;
  }
  beast::error_code ignored;
  if (ca_file_.empty()) {
    out = Exchange(ioc, plain, req, method == "HEAD");
    plain.socket().shutdown(tcp::socket::shutdown_both, ignored);
    return out;
  }
  ssl::context ctx(ssl::context::tls_client);
  // A load error shows up later: with no trusted certificate in the context, verification fails
  // and the caller gets a "handshake: " error.
  ctx.load_verify_file(ca_file_, ignored);
  beast::ssl_stream<beast::tcp_stream> tls(std::move(plain), ctx);
  // Restarts the clock, so over TLS the handshake, write and read share a second full timeout
  // after the connect.
  beast::get_lowest_layer(tls).expires_after(timeout_);
  tls.set_verify_mode(ssl::verify_peer);
  tls.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  if (auto ec =
          RunOne(ioc, [&](auto done) { tls.async_handshake(ssl::stream_base::client, done); })) {
    out.error = "handshake: " + ec.message();
    return out;
  }
  out = Exchange(ioc, tls, req, method == "HEAD");
  beast::get_lowest_layer(tls).socket().shutdown(tcp::socket::shutdown_both, ignored);
  return out;
}

int RawReply::Status() const {
  // "HTTP/1.1 400 Bad Request"
  if (data.rfind("HTTP/1.", 0) != 0 || data.size() < 12) return 0;
  // The code sits behind the nine characters of "HTTP/1.1 ", so "HTTP/1.1 400 Bad Request" gives
  // 400. The 12 checked above is 9 + 3.
  return std::atoi(data.substr(9, 3).c_str());
}

RawReply RawExchange(uint16_t port, std::string_view bytes, std::chrono::milliseconds wait) {
  // The explicit vector selects the other overload, and `{}` is a pause of zero, so the bytes go
  // out as one piece with no sleep.
  return RawExchange(port, std::vector<std::string>{std::string(bytes)}, {}, wait);
}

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
  // Without this the kernel may hold back a small piece until the previous one is acknowledged and
  // then merge it with the next.
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  bool stopped = false;
  for (const std::string& bytes : pieces) {
    for (size_t sent = 0; !stopped && sent < bytes.size();) {
      // Also watches for input: once the server has answered or hung up, the remaining pieces are
      // dropped and the loop below collects what it sent. `wait` limits each of these polls
      // separately.
      pollfd p{fd, POLLOUT | POLLIN, 0};
      stopped = ::poll(&p, 1, int(wait.count())) <= 0 ||
                (p.revents & (POLLIN | POLLERR | POLLHUP)) != 0;  // the server answered early
      if (stopped) break;
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
      // would end the test program.
      ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      stopped = n <= 0;
      if (n > 0) sent += size_t(n);
    }
    if (stopped) break;
    if (pause.count() > 0) std::this_thread::sleep_for(pause);
  }
  // Reading gets a full `wait` of its own, counted from the end of the last pause.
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
      // A reset counts as closed too, since a server that closes with unread input can cause one.
      out.closed = n == 0 || errno == ECONNRESET || errno == EPIPE;
      break;
    }
    out.data.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in `addr` lets the kernel choose, and getsockname reads the choice back. The socket
  // closes before the return, so another process can still take the port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return 0;
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace qv::testing
