// A small blocking HTTP/1.1 client for tests, and a raw-socket exchange for requests
// that no well-behaved client would send.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;      // 0 when no answer arrived; `error` says why
  std::string error;   // connection or parse failure
  HeaderList headers;  // in the order received
  std::string body;

  // The first value of header `name` (any letter case), "" when absent.
  std::string Header(std::string_view name) const;
  // Every value of header `name`, e.g. all Set-Cookie lines.
  std::vector<std::string> Headers(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json Json() const;
  // The "error" text of a JSON error answer, "" otherwise.
  std::string ErrorText() const;
};

// One connection per request to 127.0.0.1:`port`, closed afterwards. Copyable; the
// default headers are sent with every request (before the call's own headers).
class HttpClient {
 public:
  explicit HttpClient(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(15))
      : port_(port), timeout_(timeout) {}

  // A copy that also sends `name: value` with every request.
  HttpClient WithHeader(std::string name, std::string value) const;
  // A copy that sends "Authorization: Bearer <token>".
  HttpClient WithBearer(const std::string& token) const {
    return WithHeader("Authorization", "Bearer " + token);
  }
  // A copy that speaks HTTPS, trusting only the certificate in `ca_file` (PEM) and
  // checking that it names 127.0.0.1. A failed handshake is an `error` starting
  // "handshake: ".
  HttpClient WithTls(std::string ca_file) const {
    HttpClient copy = *this;
    copy.ca_file_ = std::move(ca_file);
    return copy;
  }
  // A copy that sends "Cookie: quorv_session=<token>".
  HttpClient WithSessionCookie(const std::string& token) const {
    return WithHeader("Cookie", "quorv_session=" + token);
  }

  HttpResponse Do(std::string_view method, std::string_view target, std::string_view body = {},
                  const HeaderList& headers = {}) const;
  HttpResponse Get(std::string_view target, const HeaderList& headers = {}) const {
    return Do("GET", target, {}, headers);
  }
  HttpResponse Post(std::string_view target, std::string_view body,
                    const HeaderList& headers = {}) const {
    return Do("POST", target, body, headers);
  }
  HttpResponse Put(std::string_view target, std::string_view body,
                   const HeaderList& headers = {}) const {
    return Do("PUT", target, body, headers);
  }

  uint16_t port() const { return port_; }

 private:
  uint16_t port_;
  std::chrono::milliseconds timeout_;
  HeaderList defaults_;
  std::string ca_file_;  // set: HTTPS
};

struct RawReply {
  std::string data;     // every byte received
  bool closed = false;  // the server ended the connection (EOF or reset) before the wait ran out

  // The status code of the first response line, 0 when there is none.
  int Status() const;
};

// Sends `bytes` as they are (write errors ignored, since the server may close early),
// then reads until the server closes the connection or `wait` passes.
RawReply RawExchange(uint16_t port, std::string_view bytes,
                     std::chrono::milliseconds wait = std::chrono::seconds(10));

// As RawExchange, sending each piece in its own write with a pause after it, so that the
// server reads them one at a time.
RawReply RawExchange(uint16_t port, const std::vector<std::string>& pieces,
                     std::chrono::milliseconds pause,
                     std::chrono::milliseconds wait = std::chrono::seconds(10));

// A port on 127.0.0.1 that was free a moment ago.
uint16_t FreePort();

}  // namespace qv::testing
