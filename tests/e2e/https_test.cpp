// The console over HTTPS: the executable with a test certificate, the Secure cookie,
// certificate errors at start, and the warning for a console reachable in clear.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

namespace qv::testing {
namespace {

// The end of the warning, compared word for word; the last test puts the listen address in front
// of it.
constexpr char kClearWarning[] =
    "without TLS: the password and the session cookie cross the network unencrypted; serve "
    "HTTPS with -tls-cert FILE -tls-key FILE (QUORV_TLS_CERT, QUORV_TLS_KEY), or listen on "
    "127.0.0.1";

// Matches anywhere within a message, so a caller may pass just a fragment such as "listening".
bool LogHas(const PanelProcess& p, const std::string& text) {
  auto lines = p.LogMessages();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

std::string AdminLoginBody() {
  return nlohmann::json{{"username", "admin"}, {"password", kAdminPassword}}.dump();
}

TEST(Https, TheConsoleIsServedOverTlsWithASecureCookieAndNotInClear) {
  TempDir certs;
  // The certificate is self-signed, so the same file serves as the panel's certificate and as the
  // authority the client trusts (tls_ca).
  const CertificateFiles files = WriteSelfSignedCertificate(certs.path());
  // The certificate and key given as options or through the environment.
  PanelOptions by_options{.args = {"-tls-cert", files.cert, "-tls-key", files.key},
                          .tls_ca = files.cert};
  PanelOptions by_env{.env = {{"QUORV_TLS_CERT", files.cert}, {"QUORV_TLS_KEY", files.key}},
                      .tls_ca = files.cert};
  // Each way of configuring gets its own process and runs through all the checks, so options and
  // environment can't drift apart.
  for (const PanelOptions& options : {by_options, by_env}) {
    PanelProcess panel(options);
    ASSERT_TRUE(panel.Running()) << panel.Stderr();
    EXPECT_TRUE(
        LogHas(panel, "Quorvane listening on https://127.0.0.1:" + std::to_string(panel.port())))
        << panel.Stderr();
    // HTTPS on the loopback address gives no reason to warn.
    EXPECT_FALSE(LogHas(panel, "warning:")) << panel.Stderr();

    auto login = panel.client().Post("/api/login", AdminLoginBody());
    ASSERT_EQ(login.status, 200) << login.error << login.body;
    const std::string cookie = login.Header("Set-Cookie");
    // The attributes are matched as one run of text, so a change in their order fails too.
    EXPECT_NE(cookie.find("; HttpOnly; Secure; SameSite=Lax"), std::string::npos) << cookie;
    // Uses the token from the login body as a bearer token, not the cookie checked above.
    auto me = panel.client().WithBearer(login.Json()["token"]).Get("/api/me");
    EXPECT_EQ(me.status, 200) << me.error;

    // A page of the console's own https origin may log in; the same host in clear is
    // another origin.
    const std::string own = "https://127.0.0.1:" + std::to_string(panel.port());
    const std::string clear_origin = "http://127.0.0.1:" + std::to_string(panel.port());
    // Both logins send the right password, and the origins differ only in their scheme, so the 403
    // can come only from the origin check.
    EXPECT_EQ(panel.client().Post("/api/login", AdminLoginBody(), {{"Origin", own}}).status, 200);
    EXPECT_EQ(
        panel.client().Post("/api/login", AdminLoginBody(), {{"Origin", clear_origin}}).status,
        403);

    // Plain HTTP on the same port is not served: the handshake fails, nothing answers.
    auto clear = HttpClient(panel.port(), std::chrono::seconds(10))
                     .Post("/api/login", AdminLoginBody(), {{"Content-Type", "application/json"}});
    // Status 0 means that the client got no HTTP answer at all. The request after it shows that
    // the failed handshake did the listener no harm.
    EXPECT_EQ(clear.status, 0) << clear.body;
    EXPECT_EQ(panel.client().Get("/api/health").status, 200);
  }
}

TEST(Https, CertificateProblemsStopTheStartBeforeTheStore) {
  TempDir certs;
  const CertificateFiles files = WriteSelfSignedCertificate(certs.path());
  // A second pair in the same directory under another name: its key is valid in itself but doesn't
  // belong to the first certificate.
  const CertificateFiles other = WriteSelfSignedCertificate(certs.path(), "other");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  // The exit status tells the two kinds of problem apart: 1 for files that can't be used, 2 for
  // options that are incomplete.
  const Case cases[] = {
      {"a key of another certificate",
       {"-tls-cert", files.cert, "-tls-key", other.key},
       1,
       "tls: private key " + other.key + " does not match certificate " + files.cert},
      {"an unreadable certificate",
       {"-tls-cert", certs.File("missing.crt"), "-tls-key", files.key},
       1,
       "tls: cannot read certificate " + certs.File("missing.crt") + ": No such file or directory"},
      {"the certificate alone",
       {"-tls-cert", files.cert},
       2,
       "-tls-cert and -tls-key go together (QUORV_TLS_CERT and QUORV_TLS_KEY): give both to "
       "serve HTTPS, or neither"},
  };
  for (const auto& c : cases) {
    // The process is meant to exit before it ever serves, so waiting for it to become ready would
    // be wrong here.
    PanelProcess panel(PanelOptions{.args = c.args, .wait_ready = false});
    // Waiting for the exit comes first, so that the stderr searched below is complete.
    EXPECT_EQ(panel.WaitExit(), c.status) << c.name << "\n" << panel.Stderr();
    EXPECT_NE(panel.Stderr().find(c.says), std::string::npos) << c.name << "\n" << panel.Stderr();
    EXPECT_FALSE(LogHas(panel, "listening")) << c.name;
    // The data directory must not even have been created, which shows that the certificate is
    // checked before the store is opened.
    EXPECT_FALSE(std::filesystem::exists(panel.data_dir())) << c.name;
  }
}

TEST(Https, AConsoleReachableFromOtherMachinesInClearIsWarnedAbout) {
  TempDir certs;
  const CertificateFiles files = WriteSelfSignedCertificate(certs.path());
  // A warning is due only when both conditions meet: an address beyond loopback and no TLS. The
  // other rows each take one of them away.
  struct Case {
    std::string host;
    bool tls;
    bool warned;
  };
  // Every interface is bound, but the tests only ever connect through the loopback one.
  const Case cases[] = {
      {"0.0.0.0", false, true},
      {"0.0.0.0", true, false},
      {"127.0.0.1", false, false},
      {"localhost", false, false},
  };
  for (const auto& c : cases) {
    PanelOptions o;
    // This test passes its own -listen and -data. The port is picked beforehand because it is part
    // of the address, and the expected warning repeats that address.
    o.default_flags = false;
    o.port = FreePort();
    const std::string address = c.host + ":" + std::to_string(o.port);
    o.args = {"-listen", address, "-data", "data"};
    if (c.tls) {
      o.args.insert(o.args.end(), {"-tls-cert", files.cert, "-tls-key", files.key});
      o.tls_ca = files.cert;
    }
    PanelProcess panel(o);
    ASSERT_TRUE(panel.Running()) << address << "\n" << panel.Stderr();
    const auto lines = panel.LogMessages();
    const auto warnings = std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.rfind("warning:", 0) == 0;
    });
    EXPECT_EQ(warnings, c.warned ? 1 : 0) << address << "\n" << panel.Stderr();
    if (c.warned) {
      EXPECT_TRUE(LogHas(
          panel, "warning: " + address + " is reachable from other machines " + kClearWarning))
          << panel.Stderr();
    }
  }
}

}  // namespace
}  // namespace qv::testing
