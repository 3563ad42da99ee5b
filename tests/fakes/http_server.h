// A small HTTP/1.1 server for fakes: listens on a free 127.0.0.1 port, one
// thread per connection, keep-alive, and hands each request to a handler.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::fake {

struct HttpExchangeRequest {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpExchangeResponse {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before answering
  bool drop = false;                   // close the connection without answering
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines
  // When set: announce the whole body's length, send only this many bytes of it, then
  // close the connection, like a download cut off midway.
  std::optional<std::size_t> cut_body_at;
  // When above zero: after `body`, this many filler bytes, made as they are sent so that
  // the server never holds them; then the connection closes. Sent with the whole length
  // announced, or chunked (no length known in advance) when `chunked`, which also sends
  // a plain body chunked.
  std::uint64_t filler_bytes = 0;
  bool chunked = false;
};

class HttpServer {
 public:
  using Handler = std::function<HttpExchangeResponse(const HttpExchangeRequest&)>;

  // Starts listening at once; the handler runs on connection threads and
  // must be thread-safe.
  explicit HttpServer(Handler handler);
  ~HttpServer();  // stops, cutting open connections and pending delays
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // Connections accepted since the start.
  int connection_count() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);
  // Waits `delay`; false when the server stops meanwhile.
  bool Wait(std::chrono::milliseconds delay);

  Handler handler_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::mutex mu_;  // guards open_fds_, workers_; with stop_cv_ for delays
  std::condition_variable stop_cv_;
  std::set<int> open_fds_;
  std::vector<std::thread> workers_;
};

}  // namespace qv::fake
