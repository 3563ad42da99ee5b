// The HTTP client's contract: redirects only when asked, bodies into a sink with their
// status, the size cap, certificate choices, and failures named by kind.
#include "fetch/fetch.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "fakes/http_server.h"
#include "fetch/url.h"
#include "support/local_listeners.h"

namespace qv::fetch {
namespace {

using namespace std::chrono_literals;
using fake::HttpExchangeRequest;
using fake::HttpExchangeResponse;

// /moved answers 302 to /here; /here answers 200 "arrived"; anything else 404 "no".
class FetchTest : public ::testing::Test {
 protected:
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }

  // Built anew for each test, so connection counts start at zero. The handler keeps no state,
  // which lets connection threads run it at once. It echoes method and body, so a test can tell
  // what really arrived.
  fake::HttpServer server_{[](const HttpExchangeRequest& r) {
    HttpExchangeResponse out;
    out.content_type = "text/plain";
    if (r.target == "/moved") {
      out.status = 302;
      out.headers = {{"Location", "/here"}};
      out.body = "see /here";
    } else if (r.target == "/here") {
      out.body = "arrived " + r.method + " " + r.body;
    } else {
      out.status = 404;
      out.body = "no";
    }
    return out;
  }};
};

TEST_F(FetchTest, RedirectsAreFollowedOnlyWhenAsked) {
  Options options;
  // With default options the 302 itself is the result. It still counts as ok(), which speaks of
  // the exchange and not of the status.
  Reply kept = Perform({"GET", Url("/moved"), {}, std::nullopt}, options);
  ASSERT_TRUE(kept.ok()) << kept.detail;
  EXPECT_EQ(kept.status, 302);
  EXPECT_EQ(kept.body, "see /here");

  options.follow_redirects = true;
  Reply followed = Perform({"GET", Url("/moved"), {}, std::nullopt}, options);
  ASSERT_TRUE(followed.ok()) << followed.detail;
  EXPECT_EQ(followed.status, 200);
  // The trailing space is the handler's separator before an empty request body.
  EXPECT_EQ(followed.body, "arrived GET ");
}

TEST_F(FetchTest, MethodsAndBodiesAreSent) {
  for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
    Reply reply = Perform({method, Url("/here"), {}, std::string("x")}, Options{});
    ASSERT_TRUE(reply.ok()) << reply.detail;
    EXPECT_EQ(reply.body, std::string("arrived ") + method + " x");
  }
  // The handler fills a body for this path whatever the method, yet a HEAD reply must come back
  // with the status alone.
  Reply head = Perform({"HEAD", Url("/here"), {}, std::nullopt}, Options{});
  ASSERT_TRUE(head.ok()) << head.detail;
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
}

TEST_F(FetchTest, SinkSeesEachPieceWithItsStatusAndMayStop) {
  std::string seen;
  long status = 0;
  Reply reply = Perform({"GET", Url("/missing"), {}, std::nullopt}, Options{},
                        [&](long s, std::string_view piece) {
                          status = s;
                          // Appended, not assigned, since a body may arrive in several pieces.
                          seen += piece;
                          return true;
                        });
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_EQ(status, 404);
  EXPECT_EQ(seen, "no");
  // The bytes went to the sink, so the reply holds no second copy.
  EXPECT_EQ(reply.body, "");

  // A sink that returns false ends the exchange, and this is reported as a failure of its own kind
  // even though the server answered properly.
  Reply refused = Perform({"GET", Url("/here"), {}, std::nullopt}, Options{},
                          [](long, std::string_view) { return false; });
  EXPECT_EQ(refused.failure, Failure::kRefused);
}

TEST_F(FetchTest, AnswersOverTheCapAreRefused) {
  Options options;
  // The cap is inclusive. "arrived GET " is 12 bytes with its trailing space, so 12 lets it
  // through and 11 does not.
  options.max_answer_bytes = 12;
  EXPECT_TRUE(Perform({"GET", Url("/here"), {}, std::nullopt}, options).ok());  // "arrived GET "
  options.max_answer_bytes = 11;
  EXPECT_EQ(Perform({"GET", Url("/here"), {}, std::nullopt}, options).failure, Failure::kTooLarge);
}

TEST_F(FetchTest, HeadersWithLineBreaksAreNotSent) {
  // A line break in a value or a name could start another header line, and a NUL is refused as
  // well. The explicit length 3 keeps that NUL; without it the string would end after "a".
  for (const auto& header : std::vector<std::pair<std::string, std::string>>{
           {"X-A", "one\r\nX-B: two"}, {"X-A\n", "v"}, {"X-A", std::string("a\0b", 3)}}) {
    Reply reply = Perform({"GET", Url("/here"), {header}, std::nullopt}, Options{});
    EXPECT_EQ(reply.failure, Failure::kBadHeader);
    // The name is reported exactly as given, including the break in "X-A\n".
    EXPECT_EQ(reply.bad_header, header.first);
  }
  // Zero connections show that the check comes before connecting, not merely before the request is
  // written.
  EXPECT_EQ(server_.connection_count(), 0);
}

TEST_F(FetchTest, PooledExchangesShareOneConnection) {
  Options options;
  // One connection for three requests also relies on the fake server keeping ordinary answers
  // alive; a streamed or cut answer would close it each time.
  options.reuse = Reuse::kPooled;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Perform({"GET", Url("/here"), {}, std::nullopt}, options).ok());
  }
  EXPECT_EQ(server_.connection_count(), 1);
}

TEST(FetchFailureTest, RefusedConnectionsCarryTheirReason) {
  int port = 0;
  {
    // Exists only to obtain a port that was just free. Leaving the block closes its listener, so
    // the connection below meets a port where nothing listens.
    fake::HttpServer closed([](const HttpExchangeRequest&) { return HttpExchangeResponse{}; });
    port = closed.port();
  }
  Reply reply =
      Perform({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, std::nullopt}, {});
  EXPECT_EQ(reply.failure, Failure::kCannotConnect);
  // The failure kind is for branching, while the system's own error number keeps the precise
  // cause.
  EXPECT_EQ(reply.os_errno, ECONNREFUSED);
  EXPECT_FALSE(reply.detail.empty());
}

TEST(FetchFailureTest, SilenceEndsInTheTimeLimitOrACancel) {
  testing::SilentListener silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.port()) + "/";
  Options options;
  options.timeout = 200ms;
  EXPECT_EQ(Perform({"GET", url, {}, std::nullopt}, options).failure, Failure::kTimedOut);

  std::atomic<bool> cancel{false};
  // Far longer than the cancel's 100 ms, so that the time limit cannot be what ends this exchange.
  options.timeout = 20s;
  options.cancel = &cancel;
  // Perform blocks the test's thread, so the flag has to be raised from another one.
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel = true;
  });
  const Reply reply = Perform({"GET", url, {}, std::nullopt}, options);
  canceller.join();
  EXPECT_EQ(reply.failure, Failure::kCancelled);
  // Loose enough for a slow machine, yet half the time limit, so it still proves that the cancel
  // cut the wait short.
  EXPECT_LT(reply.elapsed, 10s);
}

TEST(FetchFailureTest, SelfSignedCertificatesPassOnlyUnverified) {
  testing::SelfSignedHttps https;
  const std::string url = "https://localhost:" + std::to_string(https.port()) + "/";
  Options options;
  // Verification is on by default. The second request differs only in verify_tls, which pins the
  // failure on the certificate and not on the listener.
  EXPECT_EQ(Perform({"HEAD", url, {}, std::nullopt}, options).failure, Failure::kCertificate);
  options.verify_tls = false;
  Reply reply = Perform({"HEAD", url, {}, std::nullopt}, options);
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_EQ(reply.status, 204);
}

TEST(FetchFailureTest, ConnectOnlySendsNothing) {
  testing::SilentListener silent;
  Options options;
  // The listener never answers, so a client that sent a request and waited would run into the 2 s
  // limit. An ok() reply with status 0 means it stopped once connected.
  options.connect_only = true;
  options.timeout = 2s;
  Reply reply =
      Perform({"HEAD", "http://127.0.0.1:" + std::to_string(silent.port()) + "/", {}, std::nullopt},
              options);
  ASSERT_TRUE(reply.ok()) << reply.detail;
  EXPECT_EQ(reply.status, 0);
}

TEST(SplitHostAndPortTest, ReadsAnyScheme) {
  struct Case {
    std::string url, host;
    int port;
  };
  // A missing port gives 0 and not the scheme's usual one, as with ssh. IPv6 hosts keep their
  // brackets, and text that is no URL gives an empty host.
  for (const Case& c : std::vector<Case>{{"tcp://10.0.0.1:5432", "10.0.0.1", 5432},
                                         {"ssh://example.com", "example.com", 0},
                                         {"http://[::1]:8080/x", "[::1]", 8080},
                                         {"not a url", "", 0}}) {
    const HostAndPort got = SplitHostAndPort(c.url);
    EXPECT_EQ(got.host, c.host) << c.url;
    EXPECT_EQ(got.port, c.port) << c.url;
  }
}

}  // namespace
}  // namespace qv::fetch
