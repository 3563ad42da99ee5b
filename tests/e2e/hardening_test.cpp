// The panel under hostile and heavy use: parallel password guesses, oversized and deeply
// nested bodies, concurrent binds, a credential changed during a slow lookup, an orderly
// stop on SIGTERM and a password given on the command line.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <fstream>
#include <iterator>
#include <thread>

#include "publishing_fixture.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

std::string LoginBody(const std::string& password) {
  return nlohmann::json{{"username", "admin"}, {"password", password}}.dump();
}

// Runs `n` calls of `call` at once and counts the answers by status.
std::map<int, int> AtOnce(int n, const std::function<HttpResponse()>& call) {
  std::mutex mu;
  std::map<int, int> statuses;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      int status = call().status;
      std::lock_guard lock(mu);
      ++statuses[status];
    });
  }
  for (auto& t : threads) t.join();
  return statuses;
}

TEST(Hardening, ParallelWrongPasswordsMeetBothLimits) {
  PanelProcess panel;
  // One account from one address: its five free failures, then it must wait.
  auto statuses = AtOnce(40, [&] { return panel.client().Post("/api/login", LoginBody("wrong")); });
  EXPECT_EQ(statuses[401], 5);
  EXPECT_EQ(statuses[429], 35);
  // Many names from one address: the address's eight tries, then its lock.
  std::atomic<int> n{0};
  statuses = AtOnce(40, [&] {
    const std::string body =
        nlohmann::json{{"username", "guess" + std::to_string(n++)}, {"password", "x"}}.dump();
    return panel.client().Post("/api/login", body);
  });
  EXPECT_EQ(statuses[401], 3);  // five of the eight went to the first round
  EXPECT_EQ(statuses[429], 37);
  EXPECT_EQ(panel.client().Post("/api/login", LoginBody(kAdminPassword)).status, 429);
}

TEST(Hardening, BodiesAreBoundedAndDeepNestingIsRefused) {
  PanelProcess panel;
  const std::string token = LoginToken(panel.client());
  const std::string padding(17 << 10, ' ');
  // Without a session only small bodies are read at all.
  EXPECT_EQ(panel.client().Post("/api/login", LoginBody("wrong") + padding).status, 413);
  EXPECT_EQ(panel.client().Post("/api/domains", "{}" + padding).status, 413);
  // With one, a large body is read and then judged on its content.
  auto authed = panel.client().WithBearer(token);
  EXPECT_EQ(authed.Post("/api/domains", R"({"name":"a.com"})" + padding).status, 400);
  const std::string deep(1 << 20, '[');
  auto nested = AtOnce(8, [&] { return authed.Post("/api/domains", deep); });
  EXPECT_EQ(nested[400], 8);
  EXPECT_EQ(panel.client().Post("/api/login", std::string(16 << 10, '[')).status, 400);
  EXPECT_TRUE(panel.Running());
}

class HardeningPublishing : public PublishingTest {};

TEST_F(HardeningPublishing, ConcurrentBindsOfOneDomainAllSucceedOnOneRow) {
  cf_.AddZone("other.com", kAccount);
  auto statuses = AtOnce(12, [&] { return api_.Post("/api/domains", R"({"name":"other.com"})"); });
  EXPECT_EQ(statuses[200], 12);
  auto domains = OpenStore()->ListDomains();
  ASSERT_TRUE(domains.has_value());
  int rows = 0;
  for (const auto& d : *domains) rows += d.name == "other.com";
  EXPECT_EQ(rows, 1);
}

TEST_F(HardeningPublishing, ATokenSavedDuringAnAccountLookupIsKept) {
  // The stored credential lacks its account id, so the next Cloudflare call looks it
  // up; a new token saved while that lookup is slow must survive it.
  ASSERT_TRUE(OpenStore()->SetCredential({kToken, "", "", ""}).has_value());
  cf_.AddToken("second-token-0123456789");
  cf_.InjectFault("GET", "/accounts", fake::Fault::Delay(std::chrono::milliseconds(1500)));
  std::thread slow([&] { api_.Post("/api/domains", R"({"name":"example.com"})"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto saved = api_.Put(
      "/api/credential",
      nlohmann::json{{"api_token", "second-token-0123456789"}, {"account_id", kAccount}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  slow.join();
  auto credential = OpenStore()->GetCredential();
  ASSERT_TRUE(credential.has_value());
  EXPECT_EQ(credential->api_token, "second-token-0123456789");
}

TEST_F(HardeningPublishing, SigtermLetsRequestsInFlightFinishThenExitsZero) {
  cf_.InjectFault("GET", "/user/tokens/verify",
                  fake::Fault::Delay(std::chrono::milliseconds(1500)));
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 3; ++i) {
    clients.emplace_back([&] {
      auto res = api_.Put("/api/credential", nlohmann::json{{"api_token", kToken}}.dump());
      if (res.status == 200) ++answered;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::kill(panel_->pid(), SIGTERM), 0);
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered.load(), 3);
  EXPECT_EQ(panel_->WaitExit(std::chrono::seconds(20)), 0) << panel_->Stderr();
  EXPECT_TRUE(panel_->WaitForStderr("shutdown: requests answered, store closed"));
}

TEST(Hardening, AForeignLockOnTheDatabaseGivesBusyWithinTheBound) {
  PanelProcess panel;
  const HttpClient session = panel.client().WithBearer(LoginToken(panel.client()));
  SqliteFile other(panel.db_path());
  other.Exec("BEGIN EXCLUSIVE");
  const auto start = std::chrono::steady_clock::now();
  std::vector<HttpResponse> answers(4);
  std::vector<std::thread> clients;
  for (auto& answer : answers) {
    clients.emplace_back([&] { answer = session.Get("/api/me"); });
  }
  for (auto& t : clients) t.join();
  const auto waited = std::chrono::steady_clock::now() - start;
  for (const auto& answer : answers) {
    // Busy, not "not logged in": the session exists, the file is only locked.
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.ErrorText(), "数据库忙，请稍后再试");
  }
  // Each waits a few seconds at most; they do not queue behind one another.
  EXPECT_LT(waited, std::chrono::seconds(12));
  EXPECT_TRUE(panel.WaitForStderr("database busy: GET /api/me answered 503"));
  other.Exec("ROLLBACK");
  EXPECT_EQ(session.Get("/api/me").status, 200);
}

TEST(Hardening, SighupStopsInOrder) {
  PanelProcess panel;
  ASSERT_EQ(::kill(panel.pid(), SIGHUP), 0);
  EXPECT_EQ(panel.WaitExit(std::chrono::seconds(20)), 0) << panel.Stderr();
  EXPECT_TRUE(panel.WaitForStderr("shutdown: requests answered, store closed"));
}

TEST(Hardening, ThePasswordIsNotLeftOnTheCommandLine) {
  const std::string secret = "cmdline-secret-5309";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-admin-password", secret},
        std::vector<std::string>{"--admin-password=" + secret}}) {
    PanelOptions options;
    options.admin_password.clear();
    options.args = args;
    PanelProcess panel(options);
    ASSERT_TRUE(panel.Running()) << panel.Stderr();
    std::ifstream in("/proc/" + std::to_string(panel.pid()) + "/cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(cmdline.empty());
    EXPECT_EQ(cmdline.find(secret), std::string::npos);
    EXPECT_EQ(cmdline.find("cmdline-secret"), std::string::npos);
    EXPECT_FALSE(LoginToken(panel.client(), "admin", secret).empty());  // it was still used
  }
}

}  // namespace
}  // namespace qv::testing
