// The listener's limits over real sockets: a bad or greedy client is refused and the
// server goes on answering.
#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <thread>

#include "http/json_answer.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace qv::http {
namespace {

using qv::testing::HttpClient;
using qv::testing::RawExchange;
using qv::testing::TempDir;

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
          WriteOK(res);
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

// The last chunk and the end of the body in separate reads: Boost 1.74's parser asserts on
// this in builds that keep assertions, although the request is well formed.
TEST_F(HttpServerTest, ChunkedBodyWhoseEndArrivesInPiecesIsServed) {
  const std::vector<std::string> pieces = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n", "0\r\n",
      "X-Trailer: 1\r\n", "\r", "\n"};
  auto reply = RawExchange(port(), pieces, std::chrono::milliseconds(50), std::chrono::seconds(2));
  EXPECT_EQ(reply.Status(), 200) << reply.data;
  EXPECT_NE(reply.data.find("\r\n\r\n3 "), std::string::npos) << reply.data;  // the body's size
  const std::vector<std::string> first = {
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n", "\r", "\n"};
  EXPECT_EQ(
      RawExchange(port(), first, std::chrono::milliseconds(50), std::chrono::seconds(2)).Status(),
      200);
  ExpectHealthy();
}

// A client that asks before sending its body is told to go on, with a bare interim answer,
// and then gets the real one.
TEST_F(HttpServerTest, ExpectContinueGetsABareInterimAnswerThenTheRealOne) {
  namespace net = boost::asio;
  net::io_context io;
  net::ip::tcp::socket socket(io);
  socket.connect({net::ip::address_v4::loopback(), port()});
  net::write(socket, net::buffer(std::string_view(
                         "POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                         "Content-Length: 3\r\nConnection: close\r\n\r\n")));
  std::string got;
  const size_t interim = net::read_until(socket, net::dynamic_buffer(got), "\r\n\r\n");
  EXPECT_EQ(got.substr(0, interim), "HTTP/1.1 100 Continue\r\n\r\n");
  net::write(socket, net::buffer(std::string_view("abc")));
  boost::system::error_code ec;
  net::read(socket, net::dynamic_buffer(got), ec);  // to the server's close
  EXPECT_EQ(ec, net::error::eof) << ec.message();
  EXPECT_EQ(got.rfind("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n", 0), 0u) << got;
  EXPECT_NE(got.find("\r\n\r\n3 "), std::string::npos) << got;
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
      // An escaped slash or NUL would make other path segments than the client sent.
      "GET /api/tunnels/..%2F..%2Fetc/connectors HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /a%2fb HTTP/1.1\r\nHost: x\r\n\r\n",
      "GET /index.html%00.png HTTP/1.1\r\nHost: x\r\n\r\n",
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

TEST_F(HttpServerTest, AtTheCapTheLongestWaitingConnectionGivesWay) {
  // Four silent connections fill the cap; a real request still gets its answer because
  // the oldest silent one is closed to make room.
  std::vector<std::thread> holders;
  std::atomic<int> closed_early{0};
  for (int i = 0; i < 4; ++i) {
    holders.emplace_back([&] {
      auto start = std::chrono::steady_clock::now();
      RawExchange(port(), "", std::chrono::seconds(20));
      if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1900))
        ++closed_early;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->ActiveConnections() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server_->ActiveConnections(), 4);
  auto served = RawExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                            std::chrono::seconds(20));
  EXPECT_EQ(served.Status(), 200) << served.data;
  for (auto& t : holders) t.join();
  EXPECT_GE(closed_early.load(), 1);
  ExpectHealthy();
}

TEST_F(HttpServerTest, AbsoluteFormTargetsAndTheServerWideOptions) {
  auto absolute = RawExchange(port(),
                              "GET http://example.com/echo?x=1 HTTP/1.1\r\nHost: example.com\r\n"
                              "Connection: close\r\n\r\n");
  EXPECT_EQ(absolute.Status(), 200) << absolute.data;
  EXPECT_NE(absolute.data.find("\r\n\r\n0 "), std::string::npos) << absolute.data;  // /echo
  auto options = RawExchange(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(options.Status(), 200) << options.data;
  EXPECT_EQ(options.data.find("Location"), std::string::npos) << options.data;
  for (std::string_view bad : {"GET example.com/x HTTP/1.1", "GET http://example.com HTTP/1.1",
                               "GET ftp://example.com/x HTTP/1.1"}) {
    auto reply = RawExchange(port(), std::string(bad) + "\r\nHost: x\r\n\r\n");
    EXPECT_EQ(reply.Status(), 400) << bad;
  }
}

TEST_F(HttpServerTest, SlowClientsCannotKeepARealOneOut) {
  // Clients that send one byte of a head and stall keep the cap full all the time: the
  // longest-waiting one gives way, and a real client is answered every time it asks.
  std::atomic<bool> done{false};
  std::vector<std::thread> slow;
  for (int t = 0; t < 4; ++t) {
    slow.emplace_back([&] {
      while (!done.load()) {
        RawExchange(port(), "G", std::chrono::seconds(2));
        // Like a flood tool with a connection rate: a closed slot is taken again soon,
        // not in a tight loop.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    auto res = HttpClient(port(), std::chrono::seconds(5)).Get("/health");
    EXPECT_EQ(res.status, 200) << res.error;
  }
  // A client that is slow to send after connecting (a busy machine) is spared meanwhile,
  // although several stalled ones arrive after it.
  for (int i = 0; i < 3; ++i) {
    auto late =
        RawExchange(port(), {"", "GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"},
                    std::chrono::milliseconds(600), std::chrono::seconds(5));
    EXPECT_EQ(late.Status(), 200) << late.data;
  }
  done = true;
  for (auto& t : slow) t.join();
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

// A server on its own thread for one test; shut down and joined at the end.
class TestServer {
 public:
  TestServer(Handler handler, ServerLimits limits, Classifier classify = nullptr,
             std::shared_ptr<TlsContext> tls = nullptr)
      : server_(std::move(handler), std::move(limits), std::move(classify)) {
    if (tls) server_.UseTls(std::move(tls));
    auto bound = server_.Listen("127.0.0.1:0");
    EXPECT_TRUE(bound.has_value()) << bound.error().text();
    thread_ = std::thread([this] { served_ = server_.Serve(); });
  }
  ~TestServer() { Stop(); }
  Status Stop() {
    if (thread_.joinable()) {
      server_.Shutdown();
      thread_.join();
    }
    return served_;
  }
  HttpServer& server() { return server_; }
  HttpClient client() { return HttpClient(server_.Port(), std::chrono::seconds(10)); }

 private:
  HttpServer server_;
  std::thread thread_;
  Status served_;
};

TEST(HttpServerFaults, NoThreadForAHandlerCostsOnlyThatRequest) {
  struct Case {
    const char* name;
    std::function<bool(int)> thread_granted;  // by call number
    int want_blocking_status;
  };
  const Case cases[] = {
      {"never", [](int) { return false; }, 503},
      {"only the first", [](int n) { return n == 0; }, 200},
  };
  for (const auto& c : cases) {
    auto calls = std::make_shared<std::atomic<int>>(0);
    ServerLimits limits;
    limits.io_threads = 1;
    limits.start_thread = [calls, grant = c.thread_granted](std::function<void()> body) {
      return grant((*calls)++) ? StartThread(std::move(body)) : std::nullopt;
    };
    TestServer ts([](Request&, Response& res) { WriteOK(res); }, limits,
                  [](const Request& head) {
                    return RequestClass{1024, head.path == "/blocking"};
                  });
    for (int i = 0; i < 5; ++i) {
      EXPECT_EQ(ts.client().Get("/blocking").status, c.want_blocking_status) << c.name;
      EXPECT_EQ(ts.client().Get("/inline").status, 200) << c.name;
    }
    EXPECT_TRUE(ts.Stop().has_value()) << c.name;
  }
}

TEST(HttpServerShutdown, RequestsInFlightFinishAndNewOnesAreRefused) {
  ServerLimits limits;
  TestServer ts(
      [](Request&, Response& res) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        WriteOK(res);
      },
      limits);
  const uint16_t port = ts.server().Port();
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      if (HttpClient(port, std::chrono::seconds(10)).Get("/slow").status == 200) ++answered;
    });
  }
  while (ts.server().ActiveConnections() < 4) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handlers are running
  EXPECT_TRUE(ts.Stop().has_value());
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 4);
  EXPECT_EQ(ts.server().UnfinishedHandlers(), 0);
  EXPECT_NE(HttpClient(port, std::chrono::seconds(2)).Get("/slow").status, 200);
}

TEST(HttpServerListen, OnlyLoopbackAddressesCountAsLoopback) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:0", true}, {"127.0.0.2:0", true}, {"localhost:0", true},
      {"0.0.0.0:0", false},  {":0", false},
  };
  for (const auto& [address, loopback] : cases) {
    HttpServer server([](Request&, Response&) {});
    auto bound = server.Listen(address);
    ASSERT_TRUE(bound.has_value()) << address << ": " << bound.error().text();
    EXPECT_EQ(server.ListensOnLoopback(), loopback) << address;
  }
  HttpServer unbound([](Request&, Response&) {});
  EXPECT_FALSE(unbound.ListensOnLoopback());
}

TEST(HttpServerTls, CertificateAndKeyErrorsNameTheFile) {
  TempDir dir;
  auto pair = qv::testing::WriteSelfSignedCertificate(dir.path(), "a");
  auto other = qv::testing::WriteSelfSignedCertificate(dir.path(), "b");
  ASSERT_TRUE(qv::testing::WriteFileText(dir.File("junk.pem"), "not a certificate\n"));
  struct Case {
    std::string cert, key, want;
  };
  const Case cases[] = {
      {dir.File("none.crt"), pair.key,
       "cannot read certificate " + dir.File("none.crt") + ": No such file or directory"},
      {pair.cert, dir.File("none.key"),
       "cannot read private key " + dir.File("none.key") + ": No such file or directory"},
      {dir.File("junk.pem"), pair.key, "certificate " + dir.File("junk.pem") + ": not a PEM"},
      {pair.cert, pair.cert, "private key " + pair.cert + ": not a PEM private key"},
      {pair.cert, other.key,
       "private key " + other.key + " does not match certificate " + pair.cert},
  };
  for (const auto& c : cases) {
    auto loaded = LoadTlsContext(c.cert, c.key);
    ASSERT_FALSE(loaded.has_value()) << c.want;
    EXPECT_EQ(loaded.error().text().rfind(c.want, 0), 0u) << loaded.error().text();
  }
  EXPECT_TRUE(LoadTlsContext(pair.cert, pair.key).has_value());
}

// A TLS server with room for two connections and the given read deadline.
class TlsServerTest : public ::testing::Test {
 protected:
  void Start(std::chrono::seconds read_timeout) {
    files_ = qv::testing::WriteSelfSignedCertificate(dir_.path());
    auto tls = LoadTlsContext(files_.cert, files_.key);
    ASSERT_TRUE(tls.has_value()) << tls.error().text();
    ServerLimits limits;
    limits.read_timeout = read_timeout;
    limits.idle_timeout = read_timeout;
    limits.max_connections = 2;
    server_.emplace(
        [](Request& req, Response& res) { WriteJSON(res, 200, JsonObject().Add("tls", req.tls)); },
        limits, nullptr, *tls);
  }

  HttpClient Https() { return server_->client().WithTls(files_.cert); }
  uint16_t port() { return server_->server().Port(); }

  TempDir dir_;
  qv::testing::CertificateFiles files_;
  std::optional<TestServer> server_;
};

TEST_F(TlsServerTest, ServesHttpsAndNothingInClear) {
  Start(std::chrono::seconds(30));
  auto res = Https().Get("/");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.Json()["tls"], true);
  // Plain HTTP on the TLS port fails the handshake: no answer at all, the server goes on.
  auto plain = RawExchange(port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", std::chrono::seconds(20));
  EXPECT_TRUE(plain.closed);
  EXPECT_EQ(plain.data.find("HTTP/1.1"), std::string::npos) << plain.data;
  // A client that trusts another certificate refuses this server.
  TempDir other;
  auto stranger =
      server_->client().WithTls(qv::testing::WriteSelfSignedCertificate(other.path()).cert);
  EXPECT_EQ(stranger.Get("/").error.rfind("handshake: ", 0), 0u);
  EXPECT_EQ(Https().Get("/").status, 200);
}

TEST_F(TlsServerTest, AHandshakeThatNeverEndsIsDroppedAtTheReadTimeout) {
  Start(std::chrono::seconds(1));
  // Silence, and the first bytes of a ClientHello then nothing: both closed by the
  // server at its one-second read deadline (the wait bound is generous on purpose).
  const std::string partial_hello("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11);
  for (const std::string& sent : {std::string(), partial_hello}) {
    const auto start = std::chrono::steady_clock::now();
    auto reply = RawExchange(port(), sent, std::chrono::seconds(20));
    EXPECT_TRUE(reply.closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }
  EXPECT_EQ(Https().Get("/").status, 200);
}

TEST_F(TlsServerTest, ConnectionsStalledInTheHandshakeGiveWayAtTheCap) {
  // Two silent connections fill the cap long before their deadline; an HTTPS client is
  // still answered, because the one that waited longest is closed to make room.
  Start(std::chrono::seconds(60));
  std::vector<std::thread> holders;
  std::atomic<int> closed_early{0};
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([this, &closed_early] {
      if (RawExchange(port(), "", std::chrono::seconds(30)).closed) ++closed_early;
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (server_->server().ActiveConnections() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(server_->server().ActiveConnections(), 2);
  auto res = Https().Get("/");
  EXPECT_EQ(res.status, 200) << res.error;
  const auto closed_by = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (closed_early.load() < 1 && std::chrono::steady_clock::now() < closed_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(closed_early.load(), 1);
  EXPECT_TRUE(server_->Stop().has_value());  // closes the other holder too
  for (auto& t : holders) t.join();
}

}  // namespace
}  // namespace qv::http
