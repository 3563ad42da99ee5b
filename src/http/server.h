// The HTTP/1.1 listener: one thread per connection so that a handler may block on a
// slow upstream call without holding anyone else up, with limits that keep a bad or
// idle client from pinning resources.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "http/message.h"

namespace qv::http {

struct ServerLimits {
  size_t max_body_bytes = 1 << 20;         // larger bodies get 413 without being read whole
  size_t max_header_bytes = 64 << 10;      // larger header sections get 431
  std::chrono::seconds read_timeout{30};   // to receive one whole request once it starts
  std::chrono::seconds idle_timeout{120};  // between requests on a kept-alive connection
  int max_connections = 512;               // further connections are closed at once
};

class HttpServer {
 public:
  explicit HttpServer(Handler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` ("host:port"; an empty host means every interface). The error text
  // reads like "listen tcp 127.0.0.1:8787: bind: address already in use".
  [[nodiscard]] Status Listen(const std::string& address);
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // Accepts connections until the listener fails; returns that failure.
  [[nodiscard]] Status Serve();
  int ActiveConnections() const { return active_.load(); }

 private:
  void ServeConnection(int fd, bool v6);

  const Handler handler_;
  const ServerLimits limits_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::atomic<int> active_{0};  // connections being served
};

}  // namespace qv::http
