// One client connection of the HTTP server, served asynchronously on the server's I/O
// threads: a connection that waits for its client costs no thread. Only the handler of a
// request that may block runs on a worker thread.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/message.h"
#include "http/worker_pool.h"

namespace qv::http {

struct ServerLimits;
class ConnectionSet;

// Decides from a request's head, before its body is read, how it is served.
struct RequestClass {
  size_t max_body_bytes;  // a larger body is refused with 413 before it is read whole
  bool may_block;         // true: a worker thread runs the handler; false: the I/O thread
};
using Classifier = std::function<RequestClass(const Request& head)>;

// What every connection of one server shares; owned by the server.
struct ServerContext {
  const Handler& handler;
  const Classifier& classify;
  const ServerLimits& limits;
  WorkerPool& workers;
  ConnectionSet& connections;
  const std::atomic<bool>& stopping;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, ServerContext& ctx);
  ~Connection();  // leaves the connection set
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts reading requests. Call once, after the connection joined the set.
  void Start();
  // Closes the socket from any thread; a request being handled still finishes.
  void Close();
  // When the connection began waiting for its client (a request head or body, or the
  // next request); nullopt while a request is handled or answered.
  std::optional<std::chrono::steady_clock::time_point> WaitingSince() const;
  // True when the client has sent bytes the server has not read yet: it is making
  // progress, only the server has not got to it.
  bool HasUnreadInput() const;

 private:
  using Parser = boost::beast::http::request_parser<boost::beast::http::string_body>;
  using Wire = boost::beast::http::response<boost::beast::http::string_body>;

  void ReadHead();
  void OnHead(boost::beast::error_code ec);
  void OnBody(boost::beast::error_code ec);
  void Dispatch();
  void Respond(Response res);
  void OnWritten(boost::beast::error_code ec, bool keep_alive);
  // A plain answer for a request that never reaches a handler; the connection then ends.
  void Refuse(unsigned status, std::string_view message, bool json);
  void Drain(size_t drained);
  void SetWaiting(bool waiting);

  boost::beast::tcp_stream stream_;
  const int fd_;  // for HasUnreadInput from other threads; the stream owns it
  ServerContext& ctx_;
  const std::string peer_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  Request req_;  // the request being read or handled
  RequestClass class_{};
  std::optional<Wire> wire_;  // the answer being written
  bool first_ = true;
  bool head_method_ = false;
  unsigned version_ = 11;
  bool keep_alive_ = false;
  std::atomic<int64_t> waiting_since_{0};  // steady-clock ticks; 0 while busy
};

// The open connections: counted, the longest-waiting one closed to make room, all the
// waiting ones closed at shutdown. Thread-safe.
class ConnectionSet {
 public:
  void Add(const std::shared_ptr<Connection>& c);
  void Remove(const Connection* c);
  int Size() const;
  // Closes the connection that has waited longest for its client, passing over any whose
  // client has sent input not yet read; false when there is none to close.
  bool CloseOldestWaiting();
  // Closes every connection that waits for its client (shutdown).
  void CloseWaiting();

 private:
  std::vector<std::shared_ptr<Connection>> Snapshot() const;

  mutable std::mutex mu_;  // guards conns_
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;
};

}  // namespace qv::http
