// Local services for health-check tests: a port that accepts connections but never
// answers, and an HTTPS service with a freshly made self-signed certificate.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace qv::testing {

// Listens on 127.0.0.1 and never accepts: connections complete in the kernel's backlog
// and then hear nothing.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// HTTPS on 127.0.0.1 with a self-signed certificate for "localhost"; answers every
// request with 204. One connection at a time.
class SelfSignedHttps {
 public:
  SelfSignedHttps();
  ~SelfSignedHttps();
  SelfSignedHttps(const SelfSignedHttps&) = delete;
  SelfSignedHttps& operator=(const SelfSignedHttps&) = delete;
  uint16_t port() const { return port_; }

 private:
  void Serve();

  int fd_ = -1;
  uint16_t port_ = 0;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace qv::testing
