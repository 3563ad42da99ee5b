#include "http/server.h"

#include <fmt/core.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "core/log.h"
#include "http/path.h"
#include "http/router.h"

namespace qv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Runs one asynchronous operation on the connection's own io_context to completion, so
// the stream's deadline applies to an otherwise synchronous exchange.
template <class Start>
beast::error_code RunOne(net::io_context& ioc, Start start) {
  beast::error_code result;
  start([&](beast::error_code ec, std::size_t) { result = ec; });
  ioc.restart();
  ioc.run();
  return result;
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

std::string PeerText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bhttp::response<bhttp::string_body> ToWire(Response& res, unsigned version, bool keep_alive,
                                           bool head) {
  bhttp::response<bhttp::string_body> out{bhttp::int_to_status(res.status), version};
  for (const auto& field : res.headers) out.insert(field.name_string(), field.value());
  const bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
  if (bodiless) res.body.clear();
  size_t length = res.body.size();
  out.body() = head ? std::string() : std::move(res.body);
  if (!bodiless) out.content_length(length);
  out.keep_alive(keep_alive);
  return out;
}

// A plain answer for requests that never reach a handler; the connection then closes.
void WriteRefusal(beast::tcp_stream& stream, net::io_context& ioc, unsigned status,
                  std::string_view message, bool json) {
  Response res;
  res.status = status;
  SetSecurityHeaders(res);
  if (json) {
    res.Set("Content-Type", "application/json; charset=utf-8");
    res.body = fmt::format("{{\"error\":\"{}\"}}\n", message);
  } else {
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = fmt::format("{} {}", status, message);
  }
  auto wire = ToWire(res, 11, false, false);
  if (RunOne(ioc, [&](auto done) { bhttp::async_write(stream, wire, done); })) return;
  // Closing with unread input makes the kernel send a reset, which can destroy the
  // answer before the client reads it (a client still sending a large body). So end
  // our side, then discard what keeps arriving, for a bounded time and amount.
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  stream.expires_after(std::chrono::seconds(2));
  char sink[16 << 10];
  for (size_t drained = 0; !ec && drained < (8u << 20);) {
    size_t got = 0;
    ec = RunOne(ioc, [&](auto done) {
      stream.async_read_some(net::buffer(sink), [&got, done](beast::error_code e, size_t n) {
        got = n;
        done(e, n);
      });
    });
    drained += got;
  }
}

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits)
    : handler_(std::move(handler)), limits_(limits), acceptor_(ioc_) {}

HttpServer::~HttpServer() = default;

Status HttpServer::Listen(const std::string& address) {
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Fail(fmt::format("listen tcp {}: {}: {}", address, op, LowerFirst(ec.message())));
  };
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Fail(
        fmt::format("listen tcp {}: address {}: missing port in address", address, address));
  }
  std::string host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // Digits only and within range: a sign or an overflow must not pick another port.
  unsigned port_number = 0;
  auto [end, perr] = std::from_chars(port.data(), port.data() + port.size(), port_number);
  if (port.empty() || perr != std::errc() || end != port.data() + port.size() ||
      port_number > 65535) {
    return Fail(fmt::format("listen tcp {}: address {}: invalid port", address, port));
  }
  beast::error_code ec;
  tcp::endpoint endpoint;
  bool any = host.empty();
  if (any) {
    endpoint = tcp::endpoint(tcp::v6(), uint16_t(port_number));
  } else {
    tcp::resolver resolver(ioc_);
    auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
    if (ec || results.empty()) return fail("lookup", ec);
    endpoint = results.begin()->endpoint();
  }
  auto open = [&](const tcp::endpoint& ep) -> beast::error_code {
    beast::error_code e;
    acceptor_.open(ep.protocol(), e);
    if (e) return e;
    acceptor_.set_option(net::socket_base::reuse_address(true), e);
    if (ep.protocol() == tcp::v6()) acceptor_.set_option(net::ip::v6_only(!any), e);
    acceptor_.bind(ep, e);
    if (e) {
      acceptor_.close();
      return e;
    }
    return {};
  };
  ec = open(endpoint);
  if (ec && any) ec = open(tcp::endpoint(tcp::v4(), endpoint.port()));  // no IPv6 here
  if (ec) return fail("bind", ec);
  acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return {};
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

Status HttpServer::Serve() {
  const bool v6 = acceptor_.local_endpoint().protocol() == tcp::v6();
  for (;;) {
    beast::error_code ec;
    tcp::socket socket(ioc_);
    acceptor_.accept(socket, ec);
    if (ec) {
      // Running out of descriptors or a client that gave up is not the listener failing.
      if (ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
          ec == net::error::no_buffer_space || ec == net::error::interrupted) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Fail(fmt::format("accept: {}", LowerFirst(ec.message())));
    }
    if (active_.load() >= limits_.max_connections) {
      socket.close(ec);
      continue;
    }
    int fd = socket.release(ec);
    if (ec) continue;
    ++active_;
    std::thread([this, fd, v6] {
      ServeConnection(fd, v6);
      --active_;
    }).detach();
  }
}

void HttpServer::ServeConnection(int fd, bool v6) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  beast::error_code ec;
  stream.socket().assign(v6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  stream.socket().set_option(tcp::no_delay(true), ec);
  const std::string peer = PeerText(stream.socket().remote_endpoint(ec));
  beast::flat_buffer buffer;
  bool first = true;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(std::uint32_t(limits_.max_header_bytes));
    parser.body_limit(limits_.max_body_bytes);
    stream.expires_after(first ? limits_.read_timeout : limits_.idle_timeout);
    first = false;
    ec = RunOne(ioc, [&](auto done) { bhttp::async_read_header(stream, buffer, parser, done); });
    if (ec == bhttp::error::header_limit) {
      return WriteRefusal(stream, ioc, 431, "Request Header Fields Too Large", false);
    }
    if (ec == bhttp::error::body_limit) return WriteRefusal(stream, ioc, 413, "请求体过大", true);
    if (ec) {
      // A clean close, a time-out or a reset ends the connection without an answer;
      // anything else was malformed HTTP.
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == net::error::connection_reset || ec == net::error::eof) {
        return;
      }
      return WriteRefusal(stream, ioc, 400, "Bad Request", false);
    }
    stream.expires_after(limits_.read_timeout);
    auto& head = parser.get();
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
      ec = RunOne(ioc, [&](auto done) { bhttp::async_write(stream, cont, done); });
      if (ec) return;
    }
    if (!parser.is_done()) {
      ec = RunOne(ioc, [&](auto done) { bhttp::async_read(stream, buffer, parser, done); });
      if (ec == bhttp::error::body_limit) return WriteRefusal(stream, ioc, 413, "请求体过大", true);
      if (ec == beast::error::timeout || ec == net::error::connection_reset ||
          ec == bhttp::error::end_of_stream) {
        return;
      }
      if (ec) return WriteRefusal(stream, ioc, 400, "Bad Request", false);
    }
    auto msg = parser.release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    std::string_view target = req.target;
    size_t q = target.find('?');
    auto decoded = PercentDecodePath(target.substr(0, q));
    if (!decoded || target.empty() || (target.front() != '/' && target != "*")) {
      return WriteRefusal(stream, ioc, 400, "Bad Request", false);
    }
    req.path = std::move(*decoded);
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.body = std::move(msg.body());
    req.peer = peer;
    for (const auto& field : msg) req.headers.insert(field.name_string(), field.value());
    const bool keep_alive = msg.keep_alive();
    Response res;
    try {
      handler_(req, res);
    } catch (const std::exception& e) {
      Log("http: handler failed: {}", e.what());
      res = Response{};
      SetSecurityHeaders(res);
      res.status = 500;
      res.Set("Content-Type", "application/json; charset=utf-8");
      res.body = "{\"error\":\"内部错误\"}\n";
    }
    auto wire = ToWire(res, msg.version(), keep_alive, req.method == "HEAD");
    stream.expires_after(limits_.read_timeout);
    ec = RunOne(ioc, [&](auto done) { bhttp::async_write(stream, wire, done); });
    if (ec || !keep_alive) {
      stream.socket().shutdown(tcp::socket::shutdown_send, ec);
      return;
    }
  }
}

}  // namespace qv::http
