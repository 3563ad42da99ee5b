// The HTTP/1.1 listener. Connections are served asynchronously on a few I/O threads, so
// a client that is slow to send or sits idle costs a socket, not a thread; a handler that
// may block on a slow upstream call runs on a worker thread without holding anyone up.
// Limits keep a bad or idle client from pinning resources, and at the connection cap the
// connection that has waited longest for its client gives way to a newcomer. With a TLS
// context every connection speaks HTTPS under the same deadlines, handshake included.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "core/error.h"
#include "http/connection.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/tls_context.h"
#include "http/worker_pool.h"

namespace qv::http {

struct ServerLimits {
  size_t max_body_bytes = 1 << 20;         // the body limit when there is no classifier
  size_t max_header_bytes = 64 << 10;      // larger header sections get 431
  std::chrono::seconds read_timeout{30};   // to receive one whole request once it starts
  std::chrono::seconds idle_timeout{120};  // between requests on a kept-alive connection
  // Open connections. At the cap the connection that has waited longest for its client
  // is closed to make room; lowered at Listen to what the descriptor limit allows.
  int max_connections = 4096;
  int max_workers = 64;  // threads for handlers that may block; more requests queue
  int io_threads = 0;    // 0: one per processor
  std::chrono::seconds shutdown_grace{10};   // for requests in flight at shutdown
  ThreadStarter start_thread = StartThread;  // tests make thread creation fail with it
};

class HttpServer {
 public:
  // `classify` decides per request head its body limit and whether its handler may block
  // (default: max_body_bytes, may block).
  explicit HttpServer(Handler handler, ServerLimits limits = {}, Classifier classify = nullptr);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds `address` ("host:port"; an empty host means every interface). The error text
  // reads like "listen tcp 127.0.0.1:8787: bind: address already in use".
  [[nodiscard]] Status Listen(const std::string& address);
  // The bound port (useful after listening on port 0).
  uint16_t Port() const;
  // True when the bound address is a loopback one (127.0.0.0/8, ::1): only this machine
  // can connect. False before Listen and for every-interface addresses.
  bool ListensOnLoopback() const;
  // Every connection then speaks TLS with `tls` (see LoadTlsContext). Call before Serve.
  void UseTls(std::shared_ptr<TlsContext> tls);
  // Shut down when one of `signals` arrives. Call before Serve.
  void ShutdownOnSignals(std::initializer_list<int> signals);
  // Serves until Shutdown, then returns success once the requests in flight have been
  // answered or the grace time passed; returns the failure when the listener fails.
  [[nodiscard]] Status Serve();
  // Stops accepting and closes the connections that wait for their client; requests in
  // flight finish. Thread-safe; returns at once.
  void Shutdown();
  int ActiveConnections() const { return connections_.Size(); }
  // Handlers still running when Serve returned after the grace time; the process must
  // then end without destroying the server.
  int UnfinishedHandlers() const { return unfinished_; }

 private:
  void Accept();
  void OnAccept(const boost::system::error_code& ec, boost::asio::ip::tcp::socket socket);
  void BeginShutdown();
  void WatchShutdown(std::chrono::steady_clock::time_point deadline);

  const Handler handler_;
  ServerLimits limits_;
  const Classifier classify_;
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  boost::asio::signal_set signals_;
  boost::asio::steady_timer timer_;  // accept back-off and the shutdown watch
  WorkerPool workers_;
  ConnectionSet connections_;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<TlsContext> tls_;  // null: plain HTTP
  ServerContext ctx_;
  Status failure_;  // set when the listener fails; read after the I/O threads ended
  int unfinished_ = 0;
};

}  // namespace qv::http
