// The HTTP request path of the server without a socket: the bytes a client sends are fed
// to the same parser, limits, head-to-request step and request classification that a
// connection uses, in pieces as reads would deliver them, and a complete request is routed
// through a table shaped like the panel's. Checks: no crash, a body never exceeds the
// limit its head was given, a request's path is rooted, every routed request is answered
// with the security headers.
#include <boost/asio/buffer.hpp>
#include <boost/beast/http.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "api/request_class.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/server.h"

namespace {

namespace bhttp = boost::beast::http;

const qv::http::Handler& PanelLikeHandler() {
  static const qv::http::Handler handler = [] {
    auto router = std::make_shared<qv::http::Router>();
    auto answer = [](std::string name) {
      return [name](qv::http::Request& req, qv::http::Response& res) {
        res.body = name + " " + req.method + " " + std::to_string(req.body.size());
      };
    };
    for (const char* p : {"/api/health", "/api/login", "/api/me", "/api/mappings",
                          "/api/mappings/{id}", "/api/domains", "/api/domains/{id}", "/api/tunnel",
                          "/api/tunnels/{id}", "/api/sync"}) {
      router->Handle("GET", p, answer(p));
      router->Handle("POST", p, answer(p));
    }
    router->Fallback("/", answer("/"));
    return qv::http::WithSecurityHeaders(
        [router](qv::http::Request& req, qv::http::Response& res) { router->Serve(req, res); });
  }();
  return handler;
}

// Feeds `input` to `parser` in pieces of `piece` bytes until `done` holds or the input
// runs out; false on a parse error or when the input ends first.
template <typename Done>
bool Feed(bhttp::request_parser<bhttp::string_body>& parser, std::string_view input, size_t& pos,
          std::string& pending, size_t piece, Done done) {
  while (!done()) {
    boost::beast::error_code ec;
    if (!pending.empty()) {
      size_t used = parser.put(boost::asio::buffer(pending), ec);
      pending.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return false;
      if (done()) return true;
      if (used > 0 && !ec) continue;
    }
    if (pos >= input.size()) return false;  // the client stopped sending: a time-out
    size_t n = std::min(piece, input.size() - pos);
    pending.append(input.substr(pos, n));
    pos += n;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte chooses how the bytes arrive: one at a time up to 256 at once.
  const size_t piece = size_t{data[0]} + 1;
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const qv::http::ServerLimits limits;

  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(limits.max_header_bytes));
  parser.body_limit(limits.max_body_bytes);
  size_t pos = 0;
  std::string pending;
  if (!Feed(parser, input, pos, pending, piece, [&] { return parser.is_header_done(); })) {
    return 0;  // 400, 431 or 413, or a connection that ends without a request
  }
  auto req = qv::http::RequestFromHead(parser.get(), "127.0.0.1:1");
  if (!req) return 0;  // 400
  if (req->path != "*" && (req->path.empty() || req->path[0] != '/')) __builtin_trap();
  const qv::http::RequestClass request_class = qv::api::ClassifyRequest(*req);
  if (parser.content_length() && *parser.content_length() > request_class.max_body_bytes) {
    return 0;  // 413 before the body is read
  }
  parser.body_limit(request_class.max_body_bytes);
  if (!Feed(parser, input, pos, pending, piece, [&] { return parser.is_done(); })) return 0;
  auto msg = parser.release();
  if (msg.body().size() > request_class.max_body_bytes) __builtin_trap();
  req->body = std::move(msg.body());
  if (req->method == "OPTIONS" && req->path == "*") return 0;  // answered by the server itself

  qv::http::Response res;
  PanelLikeHandler()(*req, res);
  if (res.status < 200 || res.status > 599) __builtin_trap();
  if (res.headers.Get("X-Content-Type-Options") != "nosniff") __builtin_trap();
  if (res.status != 301 && res.status != 308 && res.body.empty()) __builtin_trap();
  return 0;
}
