#include "http/connection.h"

#include <fmt/core.h>

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>

#include "core/log.h"
#include "http/request_head.h"
#include "http/router.h"
#include "http/server.h"

namespace qv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr size_t kDrainBytes = 8u << 20;

std::string PeerText(const tcp::socket& socket) {
  beast::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), ep.port());
  return fmt::format("{}:{}", addr.to_string(), ep.port());
}

bool EndsQuietly(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::bad_descriptor;
}

}  // namespace

Connection::Connection(tcp::socket socket, ServerContext& ctx)
    : stream_(std::move(socket)),
      fd_(stream_.socket().native_handle()),
      ctx_(ctx),
      peer_(PeerText(stream_.socket())) {
  beast::error_code ec;
  stream_.socket().set_option(tcp::no_delay(true), ec);
}

Connection::~Connection() { ctx_.connections.Remove(this); }

void Connection::Start() {
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->ReadHead(); });
}

void Connection::Close() {
  net::post(stream_.get_executor(), [self = shared_from_this()] {
    beast::error_code ec;
    self->stream_.socket().close(ec);
  });
}

std::optional<std::chrono::steady_clock::time_point> Connection::WaitingSince() const {
  int64_t ticks = waiting_since_.load();
  if (ticks == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

bool Connection::HasUnreadInput() const {
  // Once the socket is closed its number may belong to another one; the answer then only
  // steers which connection gives way, never what is read.
  int pending = 0;
  return ::ioctl(fd_, FIONREAD, &pending) == 0 && pending > 0;
}

void Connection::SetWaiting(bool waiting) {
  waiting_since_ = waiting ? std::chrono::steady_clock::now().time_since_epoch().count() : 0;
}

void Connection::ReadHead() {
  if (ctx_.stopping.load() && !first_) return;  // shutting down: no further requests
  SetWaiting(true);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(ctx_.limits.max_header_bytes));
  parser_->body_limit(ctx_.limits.max_body_bytes);
  stream_.expires_after(first_ ? ctx_.limits.read_timeout : ctx_.limits.idle_timeout);
  first_ = false;
  bhttp::async_read_header(
      stream_, buffer_, *parser_,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void Connection::OnHead(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return Refuse(431, "Request Header Fields Too Large", false);
  }
  if (ec == bhttp::error::body_limit) return Refuse(413, "请求体过大", true);
  if (ec) {
    // A clean close, a time-out or a reset ends the connection without an answer;
    // anything else was malformed HTTP.
    if (EndsQuietly(ec)) return;
    return Refuse(400, "Bad Request", false);
  }
  // The request is known from its head on; the body joins it once read.
  auto req = RequestFromHead(parser_->get(), peer_);
  if (!req) return Refuse(400, "Bad Request", false);
  req_ = std::move(*req);
  class_ = ctx_.classify ? ctx_.classify(req_)
                         : RequestClass{ctx_.limits.max_body_bytes, /*may_block=*/true};
  const size_t limit = class_.max_body_bytes;
  if (parser_->content_length() && *parser_->content_length() > limit) {
    return Refuse(413, "请求体过大", true);
  }
  parser_->body_limit(limit);
  stream_.expires_after(ctx_.limits.read_timeout);
  auto read_body = [self = shared_from_this()] {
    if (self->parser_->is_done()) return self->OnBody({});
    bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                      [self](beast::error_code e, size_t) { self->OnBody(e); });
  };
  if (!beast::iequals(parser_->get()[bhttp::field::expect], "100-continue") || parser_->is_done()) {
    return read_body();
  }
  auto cont = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_,
                                                                   parser_->get().version());
  bhttp::async_write(stream_, *cont, [cont, read_body](beast::error_code e, size_t) {
    if (!e) read_body();
  });
}

void Connection::OnBody(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return Refuse(413, "请求体过大", true);
  if (ec) {
    if (EndsQuietly(ec) || ec == bhttp::error::partial_message) return;
    return Refuse(400, "Bad Request", false);
  }
  SetWaiting(false);
  Dispatch();
}

void Connection::Dispatch() {
  auto msg = parser_->release();
  parser_.reset();
  version_ = msg.version();
  keep_alive_ = msg.keep_alive() && !ctx_.stopping.load();
  head_method_ = msg.method() == bhttp::verb::head;
  req_.body = std::move(msg.body());
  if (req_.method == "OPTIONS" && req_.path == "*") {
    // A question about the server as a whole, not about a resource.
    Response res;
    SetSecurityHeaders(res);
    res.Set("Allow", "GET, HEAD, POST, PUT, DELETE, OPTIONS");
    return Respond(std::move(res));
  }
  auto run = [self = shared_from_this()] {
    Response res;
    try {
      self->ctx_.handler(self->req_, res);
    } catch (const std::exception& e) {
      Log("http: handler failed: {}", e.what());
      res = Response{};
      SetSecurityHeaders(res);
      res.status = 500;
      res.Set("Content-Type", "application/json; charset=utf-8");
      res.body = "{\"error\":\"内部错误\"}\n";
    }
    return res;
  };
  if (!class_.may_block) return Respond(run());
  auto self = shared_from_this();
  bool queued = ctx_.workers.Submit([self, run] {
    auto res = std::make_shared<Response>(run());
    net::post(self->stream_.get_executor(), [self, res] { self->Respond(std::move(*res)); });
  });
  if (!queued) {
    Log("http: no thread to serve {}", peer_);
    Refuse(503, "服务繁忙，请稍后再试", true);
  }
}

void Connection::Respond(Response res) {
  req_ = Request{};
  wire_.emplace(bhttp::int_to_status(res.status), version_);
  for (const auto& field : res.headers) wire_->insert(field.name_string(), field.value());
  const bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
  if (bodiless) res.body.clear();
  const size_t length = res.body.size();
  if (!head_method_) wire_->body() = std::move(res.body);
  if (!bodiless) wire_->content_length(length);
  wire_->keep_alive(keep_alive_);
  stream_.expires_after(ctx_.limits.read_timeout);
  bhttp::async_write(stream_, *wire_,
                     [self = shared_from_this(), keep = keep_alive_](beast::error_code ec, size_t) {
                       self->OnWritten(ec, keep);
                     });
}

void Connection::OnWritten(beast::error_code ec, bool keep_alive) {
  wire_.reset();
  if (!ec && keep_alive && !ctx_.stopping.load()) return ReadHead();
  stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
}

void Connection::Refuse(unsigned status, std::string_view message, bool json) {
  SetWaiting(false);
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
  wire_.emplace(bhttp::int_to_status(status), 11);
  for (const auto& field : res.headers) wire_->insert(field.name_string(), field.value());
  wire_->body() = std::move(res.body);
  wire_->prepare_payload();
  wire_->keep_alive(false);
  stream_.expires_after(ctx_.limits.read_timeout);
  bhttp::async_write(stream_, *wire_, [self = shared_from_this()](beast::error_code ec, size_t) {
    if (ec) return;
    // Closing with unread input makes the kernel send a reset, which can destroy the
    // answer before the client reads it (a client still sending a large body). So end
    // our side, then discard what keeps arriving, for a bounded time and amount.
    self->stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    self->stream_.expires_after(kDrainTime);
    self->Drain(0);
  });
}

void Connection::Drain(size_t drained) {
  if (drained >= kDrainBytes) return;
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(16 << 10),
                          [self = shared_from_this(), drained](beast::error_code ec, size_t n) {
                            if (!ec) self->Drain(drained + n);
                          });
}

void ConnectionSet::Add(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(mu_);
  conns_[c.get()] = c;
}

void ConnectionSet::Remove(const Connection* c) {
  std::lock_guard lock(mu_);
  conns_.erase(c);
}

int ConnectionSet::Size() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(conns_.size());
}

std::vector<std::shared_ptr<Connection>> ConnectionSet::Snapshot() const {
  std::vector<std::weak_ptr<Connection>> weak;
  {
    std::lock_guard lock(mu_);
    weak.reserve(conns_.size());
    for (const auto& entry : conns_) weak.push_back(entry.second);
  }
  // Locked outside mu_: the last owner of a connection may release it here, and its
  // destructor takes mu_ to leave the set.
  std::vector<std::shared_ptr<Connection>> live;
  live.reserve(weak.size());
  for (const auto& w : weak) {
    if (auto c = w.lock()) live.push_back(std::move(c));
  }
  return live;
}

bool ConnectionSet::CloseOldestWaiting() {
  std::shared_ptr<Connection> oldest;
  std::chrono::steady_clock::time_point since;
  for (auto& c : Snapshot()) {
    auto waiting = c->WaitingSince();
    if (waiting && (!oldest || *waiting < since) && !c->HasUnreadInput()) {
      oldest = c;
      since = *waiting;
    }
  }
  if (!oldest) return false;
  oldest->Close();
  return true;
}

void ConnectionSet::CloseWaiting() {
  for (auto& c : Snapshot()) {
    if (c->WaitingSince()) c->Close();
  }
}

}  // namespace qv::http
