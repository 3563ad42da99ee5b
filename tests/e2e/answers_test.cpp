// Every route's answers, byte for byte, against a recording: a scripted walk through the
// whole API (each route, its errors, wrong methods, unknown paths) whose answers must stay
// exactly as recorded in answers.golden. A change of an answer is deliberate only when the
// recording is renewed with it: QUORV_UPDATE_ANSWERS=1 writes the new walk over the file.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "core/sha256.h"
#include "e2e/publishing_fixture.h"
#include "support/build_paths.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// One request of the walk. The steps are written as brace lists, so the order of the fields
// counts: two values give method and target, a third the body. A step that sets the last field
// must also write a body, as the GET of /api/export does with an empty one.
struct Step {
  std::string method;
  std::string target;
  std::string body;
  // Answers whose body is random by nature (a new secret, a backup file): only its
  // length class is recorded, the status and headers in full.
  bool opaque_body = false;
};

std::string Sha256Prefix(std::string_view data) { return Sha256Hex(data).substr(0, 16); }

// Turns a whole run into one text: Walk appends the answers, Steady takes out what differs between
// runs, and the test compares the result with the recording. The steps share one panel and one
// fake Cloudflare, so later answers depend on what earlier steps changed.
class AnswersTest : public PublishingTest {
 protected:
  // Takes the place of the base class's SetUp, which is not called. The fake Cloudflare is given
  // an account, a token and two zones; the walk itself sends the credential and binds the domains,
  // so answers from before those steps are recorded as well.
  void SetUp() override {
    cf_.AddAccount(kAccount, "Main");
    cf_.AddToken(kToken);
    zone_id_ = cf_.AddZone("example.com", kAccount);
    cf_.AddZone("example.org", kAccount);
    StartPanel();
  }

  // What varies from run to run (ports, times, session tokens, latencies) replaced by a
  // fixed word, so that two runs of the same code record the same text.
  std::string Steady(std::string text) const {
    static const std::regex kTime(
        R"re(\d{4}-\d\d-\d\d[T ]\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:?\d\d)?)re");
    // Group 1 keeps the key, so only the number after "latency_ms" is replaced. A null there has
    // no digits and is recorded as it stands.
    static const std::regex kMillis(R"re(("[a-z_]*(_ms|latency)"\s*:\s*)\d+)re");
    // Inside this function the name hides the fixture's kToken, which SetUp uses. The key has to
    // be exactly token, quotes included, so an api_token in a recorded request body is left alone.
    static const std::regex kToken(R"re(("token"\s*:\s*")[^"]+)re");
    // Stops at the first semicolon, so the cookie's attributes stay in the recording and a change
    // of them is noticed. A cookie sent with an empty value does not match and keeps its own form.
    static const std::regex kCookie(R"re(quorv_session=[^;"]+)re");
    // Exactly four characters must stand between the dash and the closing quote. The format name
    // quorvane-export in an import step has six there and is not touched.
    static const std::regex kTunnelName(R"re("quorvane-[a-z0-9_-]{4}")re");
    static const std::regex kStamp(R"re(\d{8}-\d{6})re");
    // Needs nine digits or more, so small numbers under such keys are still compared. The key must
    // end in _at, _unix or expires: "expires_in_days": 30 is left as it is.
    static const std::regex kUnix(R"re(("[a-z_]*(_at|_unix|expires)"\s*:\s*)\d{9,})re");
    // The overview's health counts depend on whether the checker's round has run yet.
    static const std::regex kHealthCounts(
        R"re(("services":\{"down":)\d+(,"off":)\d+(,"unknown":)\d+(,"up":)\d+)re");
    // The word boundaries keep a port from being replaced inside a longer number: with port 4512,
    // the text :4512/ changes and 45123 does not.
    for (uint16_t port : {panel_->port(), cf_.port()}) {
      text = std::regex_replace(text, std::regex("\\b" + std::to_string(port) + "\\b"), "<port>");
    }
    // The replacements work on the whole walk at once: echoed request lines and headers as well as
    // bodies. The words put in hold no digits, so later patterns that look for digits cannot match
    // inside them.
    text = std::regex_replace(text, kTime, "<time>");
    text = std::regex_replace(text, kStamp, "<stamp>");
    text = std::regex_replace(text, kTunnelName, "\"quorvane-<name>\"");
    text = std::regex_replace(text, kMillis, "$1<ms>");
    text = std::regex_replace(text, kToken, "$1<token>");
    text = std::regex_replace(text, kCookie, "quorv_session=<token>");
    // The pattern wants the four counts in this order and without spaces between them. The groups
    // keep the text around the numbers, so the keys are still compared and only the counts are
    // lost.
    text = std::regex_replace(text, kHealthCounts, "$1<n>$2<n>$3<n>$4<n>");
    return std::regex_replace(text, kUnix, "$1<unix>");
  }

  // Runs `steps` with `client`, appending each answer to `out`.
  void Walk(const HttpClient& client, const std::vector<Step>& steps, std::string& out) {
    // Only these headers are recorded, in this order and not in the order they were sent. A change
    // in a header outside the list goes unnoticed; adding one here means renewing the recording.
    static const char* kHeaders[] = {"Content-Type",
                                     "Allow",
                                     "Location",
                                     "Cache-Control",
                                     "Content-Disposition",
                                     "Set-Cookie",
                                     "Content-Security-Policy",
                                     "X-Frame-Options"};
    for (const auto& step : steps) {
      auto res = client.Do(step.method, step.target, step.body);
      // The mark at the start of the line is what the comparison looks for to name the step that
      // differs. The bodies in the walk hold line breaks only in escaped form, so a request stays
      // on one line.
      out += "### " + step.method + " " + step.target;
      if (!step.body.empty()) out += " " + step.body;
      out += "\n" + std::to_string(res.status) + "\n";
      for (const char* name : kHeaders) {
        // An absent header adds no line, and one sent several times adds a line for each value.
        for (const auto& value : res.Headers(name)) out += std::string(name) + ": " + value + "\n";
      }
      // Asked before the size, because a long random body would otherwise be recorded by its hash,
      // which differs from run to run.
      if (step.opaque_body) {
        out += fmt::format("<{} bytes>\n", res.body.empty() ? "no" : "some");
      } else if (res.body.size() > 4096) {
        // A body of 4096 bytes is still written out in full, one of 4097 is not. The hash is taken
        // before Steady has replaced anything, so a body this large has to be the same in every
        // run, ports and times included.
        out += fmt::format("<{} bytes, sha256 {}>\n", res.body.size(), Sha256Prefix(res.body));
      } else {
        out += res.body + "\n";
      }
    }
  }
};

// Walks the API first without a login and then with one, into the same text. Recording and
// comparing share this path up to the check of the environment variable, so both work on text made
// the same way.
TEST_F(AnswersTest, EveryRouteAnswersAsRecorded) {
  HttpClient anonymous = panel_->client();
  std::string walk;
  Walk(anonymous,
       {{"GET", "/api/health"},
        {"GET", "/api/me"},
        {"GET", "/api/mappings"},
        {"POST", "/api/login", R"({"username": "admin", "password": "wrong"})"},
        {"POST", "/api/login", "not json"},
        {"GET", "/api/login"},
        {"GET", "/api//mappings"},
        {"GET", "/api/nothing-here"},
        {"GET", "/"},
        {"GET", "/no/such/page"},
        {"GET", "/api/tokens"},
        {"GET", "/api/audit"}},
       walk);
  // Logs in only after the anonymous steps, so that no successful login comes before them. It goes
  // through the helper and not through Walk, which is why its answer is not in the recording.
  api_ = anonymous.WithBearer(LoginToken(anonymous));
  // Held as std::string because + joins raw literals only when one side is a string; two character
  // pointers cannot be added.
  const std::string zone = zone_id_;
  const std::string account = kAccount;
  // The order of the steps is part of the test. Targets name ids that earlier steps bring about:
  // domain 1 stands for example.com and 2 for example.org, bound in that order. Some requests come
  // twice, such as the DELETE of mapping 2, and the second records the answer once the thing is
  // gone. A step put in the middle can therefore change the answers after it. Logout comes last
  // but for one step, which asks who is logged in with the same client.
  Walk(
      api_,
      {{"GET", "/api/me"},
       {"GET", "/api/credential"},
       {"GET", "/api/overview"},
       {"GET", "/api/domains"},
       {"POST", "/api/domains", R"({"name": "example.com"})"},
       {"GET", "/api/tunnel"},
       {"PUT", "/api/credential", R"({"api_token": "wrong-token"})"},
       {"PUT", "/api/credential", R"({"api_token": " cf-token-abcdef123456\n"})"},
       {"GET", "/api/credential"},
       {"POST", "/api/credential",
        R"({"api_token": "cf-token-abcdef123456", "account_id": ")" + account + "\"}"},
       {"DELETE", "/api/credential"},
       {"POST", "/api/domains", R"({"name": "example.com"})"},
       {"POST", "/api/domains", R"({"name": "example.org"})"},
       {"POST", "/api/domains", R"({"name": "https://www.example.com/"})"},
       {"POST", "/api/domains", R"({"name": "nope.example.net"})"},
       {"POST", "/api/domains", R"({"name": ""})"},
       {"POST", "/api/domains", "[]"},
       {"POST", "/api/domains", R"({"name": "example.com"})"},
       {"GET", "/api/domains"},
       {"GET", "/api/domains/1"},
       {"POST", "/api/domains/1/refresh"},
       {"GET", "/api/domains/1/refresh"},
       {"GET", "/api/domains/99"},
       {"GET", "/api/domains/abc"},
       {"PUT", "/api/domains/1"},
       {"GET", "/api/domains/1/other"},
       {"GET", "/api/domains/lookup?name=https%3A%2F%2Fwww.example.com%2F"},
       {"GET", "/api/domains/lookup?name=shop.example.co.uk"},
       {"GET", "/api/domains/lookup?name=co.uk"},
       {"GET", "/api/domains/lookup"},
       {"DELETE", "/api/domains/lookup"},
       {"POST", "/api/mappings",
        R"({"hostname": "app.example.com", "service": "http://127.0.0.1:8080", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "ssh.example.com", "service": "ssh://127.0.0.1:22", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "APP.example.com", "service": "http://127.0.0.1:9", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "bad two.example.com", "service": "http://127.0.0.1:1", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "x.example.com", "service": "http://127.0.0.1:abc", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "x.example.net", "service": "http://127.0.0.1:1"})"},
       {"POST", "/api/mappings", R"({"hostname": "x.example.com", "service": "", "domain_id": 1})"},
       {"POST", "/api/mappings",
        R"({"hostname": "x.example.com", "service": "http://127.0.0.1:1", "domain_id": 7})"},
       {"POST", "/api/mappings", "{"},
       {"POST", "/api/mappings",
        R"({"hostname": "web.example.org", "service": "http://localhost:3000", "domain_id": 2, "no_tls_verify": true})"},
       {"GET", "/api/mappings"},
       {"GET", "/api/mappings/1"},
       {"GET", "/api/mappings/99"},
       {"GET", "/api/mappings/abc"},
       {"PUT", "/api/mappings/1",
        R"({"hostname": "app.example.com", "service": "http://127.0.0.1:8081", "domain_id": 1})"},
       {"PUT", "/api/mappings/1",
        R"({"hostname": "renamed.example.com", "service": "http://127.0.0.1:8081", "domain_id": 1})"},
       {"PUT", "/api/mappings/1",
        R"({"hostname": "ssh.example.com", "service": "http://127.0.0.1:8081", "domain_id": 1})"},
       {"PUT", "/api/mappings/1", R"({"enabled": false})"},
       {"POST", "/api/mappings/1", R"({"enabled": true})"},
       {"PATCH", "/api/mappings/1", "{}"},
       {"GET", "/api/mappings/1/diagnose"},
       {"POST", "/api/mappings/1/diagnose"},
       {"POST", "/api/mappings/1/purge", "{}"},
       {"GET", "/api/mappings/1/purge"},
       {"GET", "/api/mappings/1/nothing"},
       {"GET", "/api/mappings/1/purge/more"},
       {"GET", "/api/mappings/1/protection"},
       {"PUT", "/api/mappings/1/protection", "{}"},
       {"PUT", "/api/mappings/1/protection", R"({"emails": ["alice"], "session_duration": "1d"})"},
       {"PUT", "/api/mappings/1/protection", R"({"emails": ["a@example.com"], "session_duration": "1d"})"},
       {"DELETE", "/api/mappings/1/protection"},
       {"POST", "/api/mappings/1/protection", "{}"},
       {"GET", "/api/mappings/x/protection"},
       {"GET", "/api/mappings/999/protection"},
       {"GET", "/api/alerts/cloudflare"},
       {"PUT", "/api/alerts/cloudflare", "{}"},
       {"PUT", "/api/alerts/cloudflare", R"({"webhook_url": "http://hooks.example.net/x"})"},
       {"PUT", "/api/alerts/cloudflare", R"({"emails": ["ops@example.com"]})"},
       {"DELETE", "/api/alerts/cloudflare"},
       {"POST", "/api/alerts/cloudflare", "{}"},
       {"GET", "/api/tunnel"},
       {"GET", "/api/tunnel/start"},
       {"GET", "/api/tunnel/install"},
       {"GET", "/api/tunnel/stop"},
       {"POST", "/api/tunnel/stop"},
       {"POST", "/api/tunnel"},
       {"GET", "/api/tunnels"},
       {"POST", "/api/tunnels"},
       {"GET", "/api/tunnels/c0ffee00-0000-4000-8000-000000000099"},
       {"PUT", "/api/tunnels/c0ffee00-0000-4000-8000-000000000099", R"({"name": "x"})"},
       {"PUT", "/api/tunnels/not-a-uuid", R"({"name": "x"})"},
       {"DELETE", "/api/tunnels/not-a-uuid"},
       {"GET", "/api/tunnels/a/b"},
       {"GET", "/api/remote-panel"},
       {"PUT", "/api/remote-panel", R"({"enabled": true, "hostname": "panel.example.com"})"},
       {"GET", "/api/remote-panel"},
       {"PUT", "/api/remote-panel", R"({"enabled": true, "hostname": "panel.example.net"})"},
       {"POST", "/api/remote-panel", R"({"enabled": false})"},
       {"DELETE", "/api/remote-panel"},
       {"GET", "/api/overview"},
       {"GET", "/api/cache"},
       {"PUT", "/api/cache",
        R"({"zone_id": ")" + zone +
            R"(", "domain_name": "example.com", "mode": "standard", "edge_ttl_hours": 6, "dev_mode": true})"},
       {"PUT", "/api/cache", R"({"zone_id": "nope", "mode": "standard"})"},
       {"POST", "/api/cache",
        R"({"zone_id": ")" + zone + R"(", "domain_name": "example.com", "mode": "respect"})"},
       {"DELETE", "/api/cache"},
       {"POST", "/api/cache/purge", R"({"zone_id": ")" + zone + R"(", "everything": true})"},
       {"POST", "/api/cache/purge",
        R"({"zone_id": ")" + zone + R"(", "urls": ["https://app.example.com/a.css"]})"},
       {"POST", "/api/cache/purge", R"({"zone_id": ")" + zone + R"(", "urls": []})"},
       {"POST", "/api/cache/purge",
        R"({"zone_id": ")" + zone + R"(", "urls": ["https://example.org/a.css"]})"},
       {"GET", "/api/cache/purge"},
       {"GET", "/api/insight/drift"},
       {"POST", "/api/insight/drift"},
       {"POST", "/api/insight/drift/repair", R"({"items": []})"},
       {"POST", "/api/insight/drift/repair", "nope"},
       {"GET", "/api/insight/drift/repair"},
       {"POST", "/api/insight/services"},
       {"GET", "/api/insight/history?hours=0"},
       {"GET", "/api/insight/history?mapping_id=999"},
       {"POST", "/api/insight/history"},
       {"GET", "/api/insight/traffic?hostname=nobody.example.com"},
       {"POST", "/api/insight/traffic"},
       {"POST", "/api/sync"},
       {"GET", "/api/sync"},
       {"GET", "/api/mappings"},
       {"DELETE", "/api/mappings/2"},
       {"DELETE", "/api/mappings/2"},
       {"GET", "/api/insight/drift"},
       {"DELETE", "/api/domains/2"},
       {"DELETE", "/api/domains/2"},
       {"GET", "/api/mappings"},
       {"GET", "/api/insight/drift"},
       {"GET", "/api/openapi.json"},
       {"POST", "/api/openapi.json"},
       {"POST", "/metrics"},
       {"GET", "/api/account/totp"},
       {"POST", "/api/account/totp"},
       {"GET", "/api/account/totp/enroll"},
       {"POST", "/api/account/totp/confirm", R"({"code": "000000"})"},
       {"POST", "/api/account/totp/enroll", "{}", true},
       {"POST", "/api/account/totp/confirm", R"({"code": "abc"})"},
       {"POST", "/api/account/totp/disable", R"({"password": "wrong"})"},
       {"GET", "/api/account/totp/disable"},
       {"GET", "/api/account"},
       {"PUT", "/api/account",
        R"({"current_password": "wrong", "new_password": "a-new-password-1"})"},
       {"PUT", "/api/account",
        R"({"current_password": ")" + std::string(kAdminPassword) +
            R"(", "new_password": "short"})"},
       {"POST", "/api/backup", R"({"password": "wrong"})"},
       {"GET", "/api/backup"},
       {"POST", "/api/backup", R"({"password": ")" + std::string(kAdminPassword) + "\"}", true},
       {"GET", "/api/tokens"},
       {"POST", "/api/tokens", R"({"name": "ci", "scope": "full", "expires_in_days": 30})"},
       {"POST", "/api/tokens", R"({"name": "ci"})"},
       {"POST", "/api/tokens", R"({"name": "", "scope": "admin"})"},
       {"POST", "/api/tokens", R"({"name": "x", "scope": "admin"})"},
       {"GET", "/api/tokens"},
       {"PUT", "/api/tokens"},
       {"GET", "/api/tokens/1"},
       {"DELETE", "/api/tokens/1"},
       {"DELETE", "/api/tokens/1"},
       {"DELETE", "/api/tokens/abc"},
       {"GET", "/api/tokens/1/more"},
       {"GET", "/api/audit?kind=tokens&limit=3"},
       {"GET", "/api/audit?from=yesterday"},
       {"GET", "/api/audit?limit=500"},
       {"POST", "/api/audit"},
       {"GET", "/api/export", "", true},
       {"POST", "/api/export", "nope"},
       {"PUT", "/api/export"},
       {"POST", "/api/import", R"({"document": "tunnel: x\n"})"},
       {"POST", "/api/import",
        R"({"document": {"format": "quorvane-export", "version": 2, "mappings": []}})"},
       {"POST", "/api/import",
        R"({"document": "ingress:\n  - hostname: a.example.com\n    service: 127.0.0.1:1\n)"
        R"(  - hostname: b.example.net\n    service: http://127.0.0.1:2\n)"
        R"(  - service: http_status:404\n"})"},
       {"POST", "/api/import", "{}"},
       {"GET", "/api/import"},
       {"GET", "/api/docker"},
       {"PUT", "/api/docker", R"({"socket_path": "docker.sock"})"},
       {"PUT", "/api/docker", R"({"on_stop": "keep"})"},
       {"PUT", "/api/docker", R"({"on_stop": "disable", "socket_path": "/run/docker.sock"})"},
       {"DELETE", "/api/docker"},
       {"GET", "/api/alerts/webhooks"},
       {"POST", "/api/alerts/webhooks",
        R"({"name": "ops", "preset": "slack", "url": "https://hooks.slack.com/services/T0/B0/XXXXabcd"})"},
       {"POST", "/api/alerts/webhooks", R"({"name": "x", "preset": "slack", "url": "ftp://e.com"})"},
       {"POST", "/api/alerts/webhooks", R"({"name": "x", "preset": "telegram", "url": "https://e.com/x"})"},
       {"PUT", "/api/alerts/webhooks/1", R"({"name": "ops room", "events": ["service_down"]})"},
       {"POST", "/api/alerts/webhooks",
        R"({"name": "local", "preset": "generic", "url": "http://127.0.0.1:9/hook"})"},
       {"POST", "/api/alerts/webhooks/2/test"},
       {"GET", "/api/alerts/webhooks/2/test"},
       {"GET", "/api/alerts/webhooks"},
       {"DELETE", "/api/alerts/webhooks/1"},
       {"DELETE", "/api/alerts/webhooks/1"},
       {"DELETE", "/api/alerts/webhooks/abc"},
       {"GET", "/api/logout"},
       {"POST", "/api/logout"},
       {"GET", "/api/me"}},
      walk);
  // Done before the branch below, so that a new recording holds the fixed words too and not the
  // values of the run that made it.
  walk = Steady(walk);

  const std::string golden_path = SourceDir() + "/tests/e2e/answers.golden";
  // Only the presence of the variable counts: set to 0 or to nothing, it still makes the test
  // write the file.
  if (std::getenv("QUORV_UPDATE_ANSWERS")) {
    // The stream is a temporary, closed at the end of the statement and so before the message
    // below. Binary mode keeps line breaks as they are, here and when reading. The skip then
    // leaves the test, so a recording run compares nothing and does not count as passed.
    std::ofstream(golden_path, std::ios::binary) << walk;
    GTEST_SKIP() << "recorded " << golden_path;
  }
  std::ifstream in(golden_path, std::ios::binary);
  ASSERT_TRUE(in) << "no recording at " << golden_path << "; make one with QUORV_UPDATE_ANSWERS=1";
  const std::string golden{std::istreambuf_iterator<char>(in), {}};
  if (walk == golden) return;
  // Name the first answer that differs, with both versions of it.
  std::istringstream want(golden), got(walk);
  std::string a, b, step;
  for (int line = 1;; ++line) {
    // Both streams are read in each round, before either result is looked at, so that they stay on
    // the same line number.
    const bool more_wanted = static_cast<bool>(std::getline(want, a));
    const bool more_got = static_cast<bool>(std::getline(got, b));
    if (!more_wanted) a = "<end>";
    if (!more_got) b = "<end>";
    if (!more_wanted && !more_got) break;
    // Taken from the new walk and before the comparison, so when the heading itself differs, the
    // message names the new one.
    if (b.starts_with("### ")) step = b;
    if (a != b) {
      FAIL() << "answers differ from the recording at line " << line << " (" << step
             << ")\nrecorded: " << a << "\nnow:      " << b;
    }
  }
  // Reached when no line differs although the strings do, as with a last line break missing in the
  // recording: getline reads the same last line with and without it.
  FAIL() << "answers differ from the recording in length";
}

}  // namespace
}  // namespace qv::testing
