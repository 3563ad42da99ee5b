/*
 * Accepts loopback connections on one thread and serves each on a thread of its own, where
 * requests are parsed into plain structs, passed to the handler and answered. Ordinary answers go
 * through Beast and can leave the connection open for another request; streamed and cut ones are
 * written by hand and end it. The mutex guards the open descriptors and the worker list, while the
 * stop flag and condition variable end loops and delays. Stopping needs its order: flag, acceptor,
 * open connections, then workers.
 */
#include "fakes/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace qv::fake {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Replaces Beast's smaller default for request bodies. A longer body makes the read fail, which
// ends the connection without an answer.
constexpr std::uint64_t kBodyLimit = 16 * 1024 * 1024;

std::string Lower(std::string text) {
  // std::tolower is undefined for negative values, so bytes above 0x7F must pass through unsigned
  // char first.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Writes a head, `answer.body` and then the filler, in pieces; stops at the first write
// error (the client gave up reading).
void StreamFiller(tcp::socket& socket, const HttpExchangeResponse& answer, beast::error_code& ec) {
  const auto status = static_cast<http::status>(answer.status);
  std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     std::string(http::obsolete_reason(status)) + "\r\nServer: cloudflare\r\n";
  if (!answer.content_type.empty()) head += "Content-Type: " + answer.content_type + "\r\n";
  // The announced length covers both parts: a 10-byte body with 100 filler bytes gives 110. A
  // chunked answer carries no length.
  const std::uint64_t total = answer.body.size() + answer.filler_bytes;
  head += answer.chunked ? std::string("Transfer-Encoding: chunked\r\n")
                         : "Content-Length: " + std::to_string(total) + "\r\n";
  head += "Connection: close\r\n\r\n";
  asio::write(socket, asio::buffer(head), ec);
  // One block serves for the whole filler, so memory use stays the same however many bytes are
  // asked for.
  const std::string filler(64 * 1024, ' ');
  auto send = [&](std::string_view piece) {
    // An empty piece must be skipped: in chunked coding a chunk of size zero would end the message
    // early.
    if (ec || piece.empty()) return;
    if (answer.chunked) {
      std::ostringstream size;
      // Chunk sizes are hexadecimal, so a full 65536-byte block is announced as 10000.
      size << std::hex << piece.size() << "\r\n";
      asio::write(socket, asio::buffer(size.str()), ec);
    }
    if (!ec) asio::write(socket, asio::buffer(piece.data(), piece.size()), ec);
    if (!ec && answer.chunked) asio::write(socket, asio::buffer("\r\n", 2), ec);
  };
  send(answer.body);
  for (std::uint64_t left = answer.filler_bytes; left > 0 && !ec;) {
    // The last piece may be short: 150000 bytes go out as 65536, 65536 and 18928.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, filler.size()));
    send(std::string_view(filler.data(), n));
    left -= n;
  }
  if (!ec && answer.chunked) asio::write(socket, asio::buffer("0\r\n\r\n", 5), ec);
}

}  // namespace

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("fake server: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;  // the kernel picks a free port
  socklen_t len = sizeof addr;
  // Asks for the address back after binding, since only then is the chosen port known. A
  // constructor that throws gets no destructor call, so the descriptor is closed here.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 128) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("fake server: cannot listen on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

HttpServer::~HttpServer() {
  // Set before the shutdown, so that AcceptLoop sees the flag when its accept fails and returns
  // instead of trying again.
  stopping_ = true;
  // shutdown() wakes the blocking accept() and reads without closing the
  // descriptors under the threads that use them.
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
    // Joining happens outside the lock because each worker takes mu_ on its way out; joining while
    // holding it would deadlock.
    workers.swap(workers_);
  }
  stop_cv_.notify_all();
  for (auto& worker : workers) worker.join();
}

void HttpServer::AcceptLoop() {
  while (!stopping_) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    ++connections_;
    // One lock covers the check and both registrations, so a descriptor in the set has its thread
    // in the list once the lock is free.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    open_fds_.insert(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

bool HttpServer::Wait(std::chrono::milliseconds delay) {
  std::unique_lock lock(mu_);
  // The predicate absorbs spurious wakeups, and mu_ is released during the sleep, so other
  // connections go on.
  return !stop_cv_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void HttpServer::Serve(int fd) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  // Lives across requests, because a read may already have taken in bytes of the next one.
  beast::flat_buffer buffer;
  while (!ec && !stopping_) {
    // A Beast parser handles a single message, hence a new one per round.
    http::request_parser<http::string_body> parser;
    parser.body_limit(kBodyLimit);
    http::read(socket, buffer, parser, ec);
    if (ec) break;
    const auto& req = parser.get();
    HttpExchangeRequest request;
    request.method = std::string(req.method_string());
    request.target = std::string(req.target());
    for (const auto& field : req) {
      request.headers[Lower(std::string(field.name_string()))] = std::string(field.value());
    }
    request.body = req.body();

    HttpExchangeResponse answer = handler_(request);
    // The delay comes before the drop, so an answer with both is silent for a while and then
    // closes.
    if (answer.delay.count() > 0 && !Wait(answer.delay)) break;
    if (answer.drop) break;

    if (answer.filler_bytes > 0 || answer.chunked) {
      StreamFiller(socket, answer, ec);
      break;
    }

    http::response<http::string_body> res;
    res.version(req.version());
    res.result(static_cast<unsigned>(answer.status));
    res.set(http::field::server, "cloudflare");
    if (!answer.content_type.empty()) res.set(http::field::content_type, answer.content_type);
    // Replaces fields of the same name, so the handler can override the server name or content
    // type set above.
    for (const auto& [name, value] : answer.headers) res.set(name, value);
    res.keep_alive(req.keep_alive());
    res.body() = std::move(answer.body);
    // Derives Content-Length from the body, so it must follow the line that fills it.
    res.prepare_payload();
    if (answer.cut_body_at) {
      std::ostringstream whole;
      whole << res;
      const std::string text = whole.str();
      // The cut counts body bytes only: with 100 bytes and a cut at 10, the head still announces
      // 100. The min below covers a cut past the end.
      const size_t head = text.find("\r\n\r\n") + 4;
      asio::write(socket,
                  asio::buffer(text.data(), std::min(text.size(), head + *answer.cut_body_at)), ec);
      break;
    }
    http::write(socket, res, ec);
    if (!req.keep_alive()) break;
  }
  {
    // Leave the set before closing, so that the stopping server never
    // shuts down a descriptor number that has been reused.
    std::lock_guard lock(mu_);
    open_fds_.erase(fd);
  }
  if (socket.is_open()) {
    socket.close(ec);
  } else {
    ::close(fd);  // the socket never took it over
  }
}

}  // namespace qv::fake
