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

#include "http/handler.h"
#include "http/message.h"
#include "http/request_class.h"
#include "http/tls_context.h"
#include "http/worker_pool.h"

namespace qv::http {

struct ServerLimits;
class ConnectionSet;

// What every connection of one server shares; owned by the server.
struct ServerContext {
  const Handler& handler;
  const Classifier& classify;
  const ServerLimits& limits;
  WorkerPool& workers;
  ConnectionSet& connections;
  const std::atomic<bool>& stopping;
  TlsContext* tls = nullptr;  // set when every connection speaks TLS
};

// One client connection, over plain TCP or over TLS (the stream type lives in
// connection.cpp). The set of connections and the server see only this face.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection();  // leaves the connection set
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts the connection: the TLS handshake, when the server speaks TLS, then reading
  // requests. Call once, after the connection joined the set.
  virtual void Start() = 0;
  // Closes the socket from any thread; a request being handled still finishes.
  virtual void Close() = 0;
  // When the connection began waiting for its client (the TLS handshake, a request head
  // or body, the next request, the TLS close); nullopt while a request is handled or
  // answered.
  std::optional<std::chrono::steady_clock::time_point> WaitingSince() const;
  // True when the client has sent bytes the server has not read yet: it is making
  // progress, only the server has not got to it.
  bool HasUnreadInput() const;
  // True once the client has sent its first byte (for TLS: finished its handshake).
  bool Heard() const { return heard_.load(); }

 protected:
  Connection(boost::asio::ip::tcp::socket& socket, ServerContext& ctx);
  void SetWaiting(bool waiting);
  void SetHeard() { heard_ = true; }

  ServerContext& ctx_;
  const std::string peer_;

 private:
  const int fd_;  // for HasUnreadInput from other threads; the stream owns it
  std::atomic<int64_t> waiting_since_{0};  // steady-clock ticks; 0 while busy
  std::atomic<bool> heard_{false};
};

// A connection for `socket`, speaking TLS when the server context has a TLS context.
std::shared_ptr<Connection> MakeConnection(boost::asio::ip::tcp::socket socket, ServerContext& ctx);

// The open connections: counted, the longest-waiting one closed to make room, all the
// waiting ones closed at shutdown. Thread-safe.
class ConnectionSet {
 public:
  void Add(const std::shared_ptr<Connection>& c);
  void Remove(const Connection* c);
  int Size() const;
  // Closes the connection that has waited longest for its client, passing over any whose
  // client has sent input not yet read, and, while there is another, any that is younger
  // than `grace` and has not been heard from yet (a client that has only just connected);
  // false when there is none to close.
  bool CloseOldestWaiting(std::chrono::steady_clock::duration grace);
  // Closes every connection that waits for its client (shutdown).
  void CloseWaiting();

 private:
  std::vector<std::shared_ptr<Connection>> Snapshot() const;

  mutable std::mutex mu_;  // guards conns_
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> conns_;
};

}  // namespace qv::http
