/*
 * Runs loopback servers for tests on ports the kernel picks. SilentListener only holds a listening
 * socket, while SelfSignedHttps answers from one background thread that polls, accepts, reads a
 * request and replies. The thread uses the socket and TLS context that the constructor prepares,
 * so both exist before it starts and outlive it.
 */
#include "support/local_listeners.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "support/test_certificate.h"

namespace qv::testing {

namespace {

// A listening socket on a free 127.0.0.1 port; aborts when the system refuses one.
int ListenLoopback(uint16_t* port, int backlog) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      listen(fd, backlog) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

SilentListener::SilentListener() { fd_ = ListenLoopback(&port_, 64); }

SilentListener::~SilentListener() { close(fd_); }

SelfSignedHttps::SelfSignedHttps() {
  ctx_ = NewSelfSignedServerContext();
  fd_ = ListenLoopback(&port_, 16);
  thread_ = std::thread([this] { Serve(); });
}

SelfSignedHttps::~SelfSignedHttps() {
  stop_ = true;
  // Join before releasing anything Serve uses. An idle thread notices `stop_` within its 100 ms
  // poll; one busy with a client finishes that connection first.
  thread_.join();
  close(fd_);
  SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

void SelfSignedHttps::Serve() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Each receive gives up after 2 s, so a client that connects and says nothing cannot occupy
    // the only thread for good.
    timeval tv{2, 0};
    setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string request;
      int n = 0;
      // Searches all the text so far, because the blank line ending the headers may be split
      // across two reads.
      while (request.find("\r\n\r\n") == std::string::npos &&
             (n = SSL_read(ssl, buf, sizeof buf)) > 0) {
        request.append(buf, n);
      }
      const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      SSL_write(ssl, answer, static_cast<int>(std::strlen(answer)));
      SSL_shutdown(ssl);
    }
    // SSL_free leaves the descriptor given to SSL_set_fd open, so it is closed separately.
    SSL_free(ssl);
    close(conn);
  }
}

}  // namespace qv::testing
