// The listener's limits over real sockets: a bad or greedy client is refused and the
// server goes on answering.
#include "http/server.h"

#include <gtest/gtest.h>

#include <thread>

#include "http/json_answer.h"
#include "support/http_client.h"

namespace qv::http {
namespace {

using qv::testing::HttpClient;
using qv::testing::RawExchange;

// One server for the whole suite, serving on a detached thread for the life of the
// test binary (Serve returns only when the listener fails).
class HttpServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ServerLimits limits;
    limits.max_body_bytes = 1 << 20;
    limits.max_header_bytes = 8 << 10;
    limits.idle_timeout = std::chrono::seconds(1);
    limits.read_timeout = std::chrono::seconds(2);
    limits.max_connections = 4;
    server_ = new HttpServer(
        [](Request& req, Response& res) {
          if (req.path == "/echo") {
            res.status = 200;
            res.body = std::to_string(req.body.size()) + " " + req.peer;
            return;
          }
          if (req.path == "/throw") throw std::runtime_error("boom");
          WriteJSON(res, 200, Json{{"ok", true}});
        },
        limits);
    auto bound = server_->Listen("127.0.0.1:0");
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    std::thread([] { (void)server_->Serve(); }).detach();
  }

  uint16_t port() const { return server_->Port(); }
  HttpClient client() const { return HttpClient(port()); }

  void ExpectHealthy() {
    auto res = client().Get("/health");
    EXPECT_EQ(res.status, 200) << res.error;
  }

  static HttpServer* server_;
};

HttpServer* HttpServerTest::server_ = nullptr;

TEST_F(HttpServerTest, ServesKeepAliveRequestsOnOneConnection) {
  auto reply = RawExchange(port(),
                           "GET /a HTTP/1.1\r\nHost: x\r\n\r\n"
                           "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(reply.closed);
  size_t first = reply.data.find("HTTP/1.1 200");
  ASSERT_NE(first, std::string::npos) << reply.data;
  EXPECT_NE(reply.data.find("HTTP/1.1 200", first + 1), std::string::npos) << reply.data;
}

TEST_F(HttpServerTest, PeerTextHasHostAndPort) {
  auto res = client().Post("/echo", "abc");
  EXPECT_EQ(res.body.rfind("3 127.0.0.1:", 0), 0u) << res.body;
}

TEST_F(HttpServerTest, BodyAtTheLimitIsServedAndOneByteMoreIsRefused) {
  auto at = client().Post("/echo", std::string(1 << 20, 'x'));
  EXPECT_EQ(at.status, 200) << at.error;
  EXPECT_EQ(at.body.substr(0, 8), "1048576 ");

  // Declared too large: refused from the header, before the body is read.
  auto declared =
      RawExchange(port(), "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1048577\r\n\r\n");
  EXPECT_EQ(declared.Status(), 413) << declared.data;
  EXPECT_NE(declared.data.find("{\"error\":"), std::string::npos) << declared.data;
  EXPECT_TRUE(declared.closed);

  // Sent whole by an impatient client: still answered, not reset under it.
  auto whole = client().Post("/echo", std::string((1 << 20) + 1, 'x'));
  EXPECT_EQ(whole.status, 413) << whole.error;
  EXPECT_EQ(whole.Header("X-Content-Type-Options"), "nosniff");
  ExpectHealthy();
}

TEST_F(HttpServerTest, ChunkedBodyOverTheLimitIsRefused) {
  std::string chunk(64 << 10, 'y');
  std::string request = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  for (int i = 0; i < 17; ++i) request += "10000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  auto reply = RawExchange(port(), request);
  EXPECT_EQ(reply.Status(), 413) << reply.data.substr(0, 200);
  EXPECT_TRUE(reply.closed);
  ExpectHealthy();
}

TEST_F(HttpServerTest, OversizedHeaderSectionIsRefused) {
  auto res = client().Get("/", {{"X-Big", std::string(16 << 10, 'h')}});
  EXPECT_EQ(res.status, 431) << res.error;
  ExpectHealthy();
}

TEST_F(HttpServerTest, MalformedRequestsGet400AndTheConnectionCloses) {
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET / HTTP/9.9\r\n\r\n",
      "GET / HTTP/1.1\r\nBad Header Line\r\n\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET nopath HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
      std::string("GET / HTTP/1.1\r\nHost: x\0y\r\n\r\n", 30),
  };
  for (const auto& raw : cases) {
    auto reply = RawExchange(port(), raw);
    EXPECT_EQ(reply.Status(), 400) << raw << "\n" << reply.data;
    EXPECT_TRUE(reply.closed) << raw;
  }
  ExpectHealthy();
}

TEST_F(HttpServerTest, HandlerExceptionBecomesA500AndTheServerGoesOn) {
  auto res = client().Get("/throw");
  EXPECT_EQ(res.status, 500);
  EXPECT_FALSE(res.ErrorText().empty()) << res.body;
  ExpectHealthy();
}

TEST_F(HttpServerTest, IdleAndStalledConnectionsAreClosed) {
  // Nothing sent at all, and a request that stops half-way: both are ended by the
  // server rather than pinning a thread (the wait bound is generous on purpose).
  auto idle = RawExchange(port(), "", std::chrono::seconds(20));
  EXPECT_TRUE(idle.closed);
  auto stalled = RawExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n", std::chrono::seconds(20));
  EXPECT_TRUE(stalled.closed);
  ExpectHealthy();
}

TEST_F(HttpServerTest, ConnectionsBeyondTheCapAreClosedAndServiceResumes) {
  std::vector<std::thread> holders;
  // Four idle connections fill the cap; a fifth is closed at once without an answer.
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([this] { RawExchange(port(), "", std::chrono::seconds(20)); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->ActiveConnections() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server_->ActiveConnections(), 4);
  auto refused = RawExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(20));
  EXPECT_TRUE(refused.closed);
  EXPECT_EQ(refused.Status(), 0) << refused.data;
  for (auto& t : holders) t.join();  // the idle time-out frees them
  ExpectHealthy();
}

TEST_F(HttpServerTest, HeadGetsHeadersWithoutBody) {
  auto reply = RawExchange(port(), "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(reply.Status(), 200);
  EXPECT_NE(reply.data.find("Content-Length: 12"), std::string::npos) << reply.data;
  EXPECT_EQ(reply.data.substr(reply.data.size() - 4), "\r\n\r\n") << reply.data;
}

TEST(HttpServerListen, AddressErrorsReadLikeTheOperatorExpects) {
  HttpServer first([](Request&, Response&) {});
  ASSERT_TRUE(first.Listen("127.0.0.1:0").has_value());
  const std::string taken = "127.0.0.1:" + std::to_string(first.Port());
  HttpServer second([](Request&, Response&) {});
  auto bound = second.Listen(taken);
  ASSERT_FALSE(bound.has_value());
  EXPECT_EQ(bound.error().text(), "listen tcp " + taken + ": bind: address already in use");

  HttpServer third([](Request&, Response&) {});
  auto no_port = third.Listen("127.0.0.1");
  ASSERT_FALSE(no_port.has_value());
  EXPECT_EQ(no_port.error().text(),
            "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");

  // A port that does not parse whole and in range is refused, never wrapped around.
  for (const std::string port : {"99999", "65536", "-1", "+80", "80x", "", " 80"}) {
    for (const std::string host : {"", "127.0.0.1"}) {
      HttpServer server([](Request&, Response&) {});
      const std::string address = host + ":" + port;
      auto listened = server.Listen(address);
      ASSERT_FALSE(listened.has_value()) << address << " listened on " << server.Port();
      EXPECT_EQ(listened.error().text(),
                "listen tcp " + address + ": address " + port + ": invalid port");
    }
  }
}

}  // namespace
}  // namespace qv::http
