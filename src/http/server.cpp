#include "http/server.h"

#include <fmt/core.h>
#include <sys/resource.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <charconv>
#include <thread>

#include "core/log.h"

namespace qv::http {

namespace net = boost::asio;
namespace beast = boost::beast;
using tcp = net::ip::tcp;

namespace {

// How long a client that has connected but sent nothing yet is spared when the cap is full
// and another connection can give way: long enough for a client on a busy machine to send
// its request, short enough that silent connections cannot hold the cap.
std::chrono::steady_clock::duration FreshGrace(const ServerLimits& limits) {
  return std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                       limits.read_timeout / 2);
}

// Descriptors kept back from connections for the store, the log, outgoing calls.
constexpr int kReservedDescriptors = 64;

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = char(text[0] + 32);
  return text;
}

bool TransientAcceptError(const beast::error_code& ec) {
  // Running out of descriptors or a client that gave up is not the listener failing.
  return ec == net::error::no_descriptors || ec == net::error::connection_aborted ||
         ec == net::error::no_buffer_space || ec == net::error::interrupted ||
         ec == net::error::no_memory || ec == net::error::try_again;
}

}  // namespace

HttpServer::HttpServer(Handler handler, ServerLimits limits, Classifier classify)
    : handler_(std::move(handler)),
      limits_(std::move(limits)),
      classify_(std::move(classify)),
      acceptor_(ioc_),
      signals_(ioc_),
      timer_(ioc_),
      workers_(limits_.max_workers, limits_.start_thread),
      ctx_{handler_, classify_, limits_, workers_, connections_, stopping_} {}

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
  // Connections beyond the descriptor limit would fail in accept; give way at the cap.
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    int room = static_cast<int>(lim.rlim_cur) - kReservedDescriptors;
    limits_.max_connections = std::max(1, std::min(limits_.max_connections, room));
  }
  return {};
}

uint16_t HttpServer::Port() const {
  beast::error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

bool HttpServer::ListensOnLoopback() const {
  beast::error_code ec;
  auto addr = acceptor_.local_endpoint(ec).address();
  if (ec) return false;
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = net::ip::make_address_v4(net::ip::v4_mapped, addr.to_v6());
  }
  return addr.is_loopback();
}

void HttpServer::UseTls(std::shared_ptr<TlsContext> tls) {
  tls_ = std::move(tls);
  ctx_.tls = tls_.get();
}

void HttpServer::ShutdownOnSignals(std::initializer_list<int> signals) {
  for (int sig : signals) signals_.add(sig);
  signals_.async_wait([this](const beast::error_code& ec, int) {
    if (!ec) BeginShutdown();
  });
}

void HttpServer::Shutdown() {
  net::post(ioc_, [this] { BeginShutdown(); });
}

Status HttpServer::Serve() {
  Accept();
  int wanted = limits_.io_threads > 0 ? limits_.io_threads
                                      : static_cast<int>(std::thread::hardware_concurrency());
  std::vector<std::thread> io;
  for (int i = 1; i < wanted; ++i) {
    auto t = limits_.start_thread([this] { ioc_.run(); });
    if (!t) break;  // fewer I/O threads serve as well, only slower
    io.push_back(std::move(*t));
  }
  ioc_.run();
  for (auto& t : io) t.join();
  unfinished_ = workers_.Stop(std::chrono::milliseconds(100));
  return failure_;
}

void HttpServer::Accept() {
  acceptor_.async_accept(
      net::make_strand(ioc_),
      [this](const beast::error_code& ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void HttpServer::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (stopping_.load()) return;
  if (ec) {
    if (!TransientAcceptError(ec)) {
      failure_ = Fail(fmt::format("accept: {}", LowerFirst(ec.message())));
      ioc_.stop();
      return;
    }
    // Back off briefly instead of spinning while descriptors are short.
    timer_.expires_after(std::chrono::milliseconds(10));
    timer_.async_wait([this](const beast::error_code& e) {
      if (!e && !stopping_.load()) Accept();
    });
    return;
  }
  beast::error_code ignored;
  if (connections_.Size() >= limits_.max_connections &&
      !connections_.CloseOldestWaiting(FreshGrace(limits_))) {
    socket.close(ignored);  // every connection is busy with a request
  } else {
    auto conn = MakeConnection(std::move(socket), ctx_);
    connections_.Add(conn);
    conn->Start();
  }
  Accept();
}

void HttpServer::BeginShutdown() {
  if (stopping_.exchange(true)) return;
  beast::error_code ignored;
  acceptor_.close(ignored);
  signals_.cancel(ignored);
  timer_.cancel();
  connections_.CloseWaiting();
  WatchShutdown(std::chrono::steady_clock::now() + limits_.shutdown_grace);
}

void HttpServer::WatchShutdown(std::chrono::steady_clock::time_point deadline) {
  // Requests in flight end in their own time; look every few milliseconds.
  if (connections_.Size() == 0 || std::chrono::steady_clock::now() >= deadline) {
    return ioc_.stop();
  }
  connections_.CloseWaiting();  // a connection that just answered its last request
  timer_.expires_after(std::chrono::milliseconds(20));
  timer_.async_wait([this, deadline](const beast::error_code&) { WatchShutdown(deadline); });
}

}  // namespace qv::http
