#include "http/connection.h"

#include <fmt/core.h>
#include <sys/ioctl.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <functional>
#include <type_traits>

#include "core/log.h"
#include "core/messages.h"
#include "http/beast_text.h"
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
  // A TLS failure leaves nothing to answer over: the stream is unusable.
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
         ec == net::error::connection_reset || ec == net::error::eof ||
         ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
         ec == net::ssl::error::stream_truncated || ec.category() == net::error::get_ssl_category();
}

// The answer's fields onto the wire message, in the same order. The wire message starts
// empty, so fields of one name stay together as Headers keeps them.
void CopyFields(const Headers& from, bhttp::fields& to) {
  for (const auto& field : from) to.insert(ToBeast(field.name), ToBeast(field.value));
}

}  // namespace

Connection::Connection(tcp::socket& socket, ServerContext& ctx)
    : ctx_(ctx), peer_(PeerText(socket)), fd_(socket.native_handle()) {
  beast::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
}

Connection::~Connection() { ctx_.connections.Remove(this); }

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

namespace {

using PlainStream = beast::tcp_stream;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The request loop over `Stream`: plain TCP or TLS over TCP. Deadlines and closing act
// on the TCP layer underneath either.
constexpr size_t kFirstRead = 4096;

// Every read and write completes into this one type: each of Beast's composed operations
// is then compiled once per stream type instead of once per callback.
using IoDone = std::function<void(beast::error_code, size_t)>;

template <class Stream>
class StreamConnection final : public Connection {
 public:
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

  template <class... TlsArg>
  StreamConnection(tcp::socket socket, ServerContext& ctx, TlsArg&... tls)
      : Connection(socket, ctx), stream_(std::move(socket), tls...) {}

  void Start() override;
  void Close() override;

 private:
  using Parser = bhttp::request_parser<bhttp::string_body>;
  using Wire = bhttp::response<bhttp::string_body>;

  std::shared_ptr<StreamConnection> Self() {
    return std::static_pointer_cast<StreamConnection>(shared_from_this());
  }
  beast::tcp_stream& Tcp() { return beast::get_lowest_layer(stream_); }

  void ReadHead();
  void OnHead(beast::error_code ec);
  void OnBody(beast::error_code ec);
  void Dispatch();
  void Respond(Response res);
  void OnWritten(beast::error_code ec, bool keep_alive);
  // A plain answer for a request that never reaches a handler; the connection then ends.
  void Refuse(unsigned status, std::string_view message, bool json);
  void Drain(size_t drained);

  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request req_;  // the request being read or handled
  RequestClass class_{};
  std::optional<Wire> wire_;  // the answer being written
  bool first_ = true;
  bool head_method_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
};

// Whether `buffer` holds the blank line that ends a request head.
bool HoldsWholeHead(const beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  const std::string_view bytes(static_cast<const char*>(data.data()), data.size());
  return bytes.find("\r\n\r\n") != std::string_view::npos;
}

template <class Stream>
void StreamConnection<Stream>::Start() {
  net::post(Tcp().get_executor(), [self = Self()] {
    // One deadline covers the TLS handshake and the first request: a client that never
    // finishes the handshake is dropped like one that never finishes its request.
    self->SetWaiting(true);
    self->Tcp().expires_after(self->ctx_.limits.read_timeout);
    if constexpr (kTls) {
      self->stream_.async_handshake(net::ssl::stream_base::server, [self](beast::error_code ec) {
        if (ec) return;
        self->SetHeard();
        self->ReadHead();
      });
    } else {
      // The first bytes are read on their own, so that a client that has just connected
      // can be told from one that began a request and stalled.
      self->Tcp().async_read_some(self->buffer_.prepare(kFirstRead),
                                  IoDone([self](beast::error_code ec, size_t n) {
                                    if (ec) return;  // closed, reset or silent until the deadline
                                    self->buffer_.commit(n);
                                    self->SetHeard();
                                    self->ReadHead();
                                  }));
    }
  });
}

template <class Stream>
void StreamConnection<Stream>::Close() {
  net::post(Tcp().get_executor(), [self = Self()] {
    beast::error_code ec;
    self->Tcp().socket().close(ec);
  });
}

template <class Stream>
void StreamConnection<Stream>::ReadHead() {
  if (ctx_.stopping.load() && !first_) return;  // shutting down: no further requests
  // Bytes already read that hold a whole head are parsed without the client: the
  // connection waits for it only when they do not (a head begun and stalled counts).
  SetWaiting(!HoldsWholeHead(buffer_));
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(ctx_.limits.max_header_bytes));
  parser_->body_limit(ctx_.limits.max_body_bytes);
  if (!first_) Tcp().expires_after(ctx_.limits.idle_timeout);  // the first runs since Start
  first_ = false;
  IoDone done = [self = Self()](beast::error_code ec, size_t) { self->OnHead(ec); };
  bhttp::async_read_header(stream_, buffer_, *parser_, std::move(done));
}

template <class Stream>
void StreamConnection<Stream>::OnHead(beast::error_code ec) {
  if (ec == bhttp::error::header_limit) {
    return Refuse(431, "Request Header Fields Too Large", false);
  }
  if (ec == bhttp::error::body_limit) return Refuse(413, msg::kRequestBodyTooLarge, true);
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
  req_.tls = kTls;
  class_ = ctx_.classify ? ctx_.classify(req_)
                         : RequestClass{ctx_.limits.max_body_bytes, /*may_block=*/true};
  const size_t limit = class_.max_body_bytes;
  if (parser_->content_length() && *parser_->content_length() > limit) {
    return Refuse(413, msg::kRequestBodyTooLarge, true);
  }
  parser_->body_limit(limit);
  Tcp().expires_after(ctx_.limits.read_timeout);
  auto read_body = [self = Self()] {
    if (self->parser_->is_done()) return self->OnBody({});
    self->SetWaiting(true);
    bhttp::async_read(self->stream_, self->buffer_, *self->parser_,
                      IoDone([self](beast::error_code e, size_t) { self->OnBody(e); }));
  };
  if (!beast::iequals(parser_->get()[bhttp::field::expect], "100-continue") || parser_->is_done()) {
    return read_body();
  }
  auto cont = std::make_shared<Wire>(bhttp::status::continue_, parser_->get().version());
  bhttp::async_write(stream_, *cont, IoDone([cont, read_body](beast::error_code e, size_t) {
    if (!e) read_body();
  }));
}

template <class Stream>
void StreamConnection<Stream>::OnBody(beast::error_code ec) {
  if (ec == bhttp::error::body_limit) return Refuse(413, msg::kRequestBodyTooLarge, true);
  if (ec) {
    if (EndsQuietly(ec) || ec == bhttp::error::partial_message) return;
    return Refuse(400, "Bad Request", false);
  }
  SetWaiting(false);
  Dispatch();
}

template <class Stream>
void StreamConnection<Stream>::Dispatch() {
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
  auto run = [self = Self()] {
    Response res;
    try {
      self->ctx_.handler(self->req_, res);
    } catch (const std::exception& e) {
      Log("http: handler failed: {}", e.what());
      res = Response{};
      SetSecurityHeaders(res);
      res.status = 500;
      res.Set("Content-Type", "application/json; charset=utf-8");
      res.body = fmt::format("{{\"error\":\"{}\"}}\n", msg::kInternalError);
    }
    return res;
  };
  if (!class_.may_block) return Respond(run());
  auto self = Self();
  bool queued = ctx_.workers.Submit([self, run] {
    auto res = std::make_shared<Response>(run());
    net::post(self->Tcp().get_executor(), [self, res] { self->Respond(std::move(*res)); });
  });
  if (!queued) {
    Log("http: no thread to serve {}", peer_);
    Refuse(503, msg::kServerBusy, true);
  }
}

template <class Stream>
void StreamConnection<Stream>::Respond(Response res) {
  req_ = Request{};
  wire_.emplace(bhttp::int_to_status(res.status), version_);
  CopyFields(res.headers, *wire_);
  const bool bodiless = res.status == 204 || res.status == 304 || res.status < 200;
  if (bodiless) res.body.clear();
  const size_t length = res.body.size();
  if (!head_method_) wire_->body() = std::move(res.body);
  if (!bodiless) wire_->content_length(length);
  wire_->keep_alive(keep_alive_);
  Tcp().expires_after(ctx_.limits.read_timeout);
  bhttp::async_write(stream_, *wire_,
                     IoDone([self = Self(), keep = keep_alive_](beast::error_code ec, size_t) {
                       self->OnWritten(ec, keep);
                     }));
}

template <class Stream>
void StreamConnection<Stream>::OnWritten(beast::error_code ec, bool keep_alive) {
  wire_.reset();
  if (!ec && keep_alive && !ctx_.stopping.load()) return ReadHead();
  if constexpr (kTls) {
    if (ec) return;
    // Say goodbye in TLS, so that the client can tell the end from a cut. The wait for its
    // reply counts as waiting: the connection may give way, and shutdown does not wait.
    SetWaiting(true);
    Tcp().expires_after(ctx_.limits.read_timeout);
    stream_.async_shutdown([self = Self()](beast::error_code) {});
  } else {
    Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
  }
}

template <class Stream>
void StreamConnection<Stream>::Refuse(unsigned status, std::string_view message, bool json) {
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
  CopyFields(res.headers, *wire_);
  wire_->body() = std::move(res.body);
  wire_->prepare_payload();
  wire_->keep_alive(false);
  Tcp().expires_after(ctx_.limits.read_timeout);
  bhttp::async_write(stream_, *wire_, IoDone([self = Self()](beast::error_code ec, size_t) {
    if (ec) return;
    // Closing with unread input makes the kernel send a reset, which can destroy the
    // answer before the client reads it (a client still sending a large body). So end
    // our side, then discard what keeps arriving, for a bounded time and amount.
    self->Tcp().socket().shutdown(tcp::socket::shutdown_send, ec);
    self->Tcp().expires_after(kDrainTime);
    self->Drain(0);
  }));
}

template <class Stream>
void StreamConnection<Stream>::Drain(size_t drained) {
  if (drained >= kDrainBytes) return;
  buffer_.consume(buffer_.size());
  stream_.async_read_some(buffer_.prepare(16 << 10),
                          IoDone([self = Self(), drained](beast::error_code ec, size_t n) {
                            if (!ec) self->Drain(drained + n);
                          }));
}

}  // namespace

std::shared_ptr<Connection> MakeConnection(tcp::socket socket, ServerContext& ctx) {
  if (ctx.tls != nullptr) {
    return std::make_shared<StreamConnection<TlsStream>>(std::move(socket), ctx, *ctx.tls);
  }
  return std::make_shared<StreamConnection<PlainStream>>(std::move(socket), ctx);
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

bool ConnectionSet::CloseOldestWaiting(std::chrono::steady_clock::duration grace) {
  // The oldest of the ones past their grace, else the oldest of all.
  const auto fresh_after = std::chrono::steady_clock::now() - grace;
  std::shared_ptr<Connection> oldest[2];  // [0] past the grace, [1] any
  std::chrono::steady_clock::time_point since[2];
  for (auto& c : Snapshot()) {
    auto waiting = c->WaitingSince();
    if (!waiting || c->HasUnreadInput()) continue;
    const bool fresh = !c->Heard() && *waiting > fresh_after;
    for (int k = fresh ? 1 : 0; k < 2; ++k) {
      if (!oldest[k] || *waiting < since[k]) {
        oldest[k] = c;
        since[k] = *waiting;
      }
    }
  }
  auto& victim = oldest[0] ? oldest[0] : oldest[1];
  if (!victim) return false;
  victim->Close();
  return true;
}

void ConnectionSet::CloseWaiting() {
  for (auto& c : Snapshot()) {
    if (c->WaitingSince()) c->Close();
  }
}

}  // namespace qv::http
