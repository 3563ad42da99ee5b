// The panel when things break under it: killed outright in the middle of a burst of
// writes, and a Cloudflare that answers with errors, proxy pages, cut-off bodies or not
// at all.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "e2e/publishing_fixture.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

class FaultsTest : public PublishingTest {};

TEST_F(FaultsTest, KilledDuringWritesRestartsWithEveryAcknowledgedMapping) {
  constexpr int kWriters = 4;
  constexpr int kAcksBeforeKill = 40;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::atomic<bool> killed{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !killed.load(); ++i) {
        const std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".example.com";
        auto res = CreateMapping(host, "http://127.0.0.1:" + std::to_string(3000 + i));
        if (res.status != 200) continue;  // after the kill: no answer at all
        std::lock_guard lock(mu);
        acknowledged.insert(host);
      }
    });
  }
  // Kill while the writers are still busy, once enough writes were acknowledged.
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (acknowledged.size() >= kAcksBeforeKill) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(panel_->pid(), SIGKILL), 0);
  killed = true;
  for (auto& t : writers) t.join();
  ASSERT_EQ(panel_->WaitExit(), 128 + SIGKILL);

  EXPECT_EQ(SqliteFile(panel_->db_path()).Scalar("PRAGMA integrity_check"), "ok");
  PanelOptions options;
  options.env["QUORV_CF_API_BASE"] = cf_.base_url();
  options.data_dir = panel_->data_dir();
  PanelProcess restarted(options);
  ASSERT_TRUE(restarted.Running()) << restarted.Stderr();
  auto list = restarted.client().WithBearer(LoginToken(restarted.client())).Get("/api/mappings");
  ASSERT_EQ(list.status, 200) << list.body;
  std::set<std::string> stored;
  for (const auto& m : list.Json()) stored.insert(m["hostname"].get<std::string>());
  for (const auto& host : acknowledged) EXPECT_TRUE(stored.contains(host)) << host;
  EXPECT_GE(stored.size(), acknowledged.size());
}

TEST_F(FaultsTest, BrokenCloudflareAnswersGiveTheirErrorTexts) {
  const std::string page = "<html><head><title>500 Internal Server Error</title></head><body>" +
                           std::string(300, 'x') + "</body></html>";
  const std::string cut_json = R"({"success":true,"errors":[],"result":[{"id":"0123)";
  struct Case {
    const char* name;
    fake::Fault fault;
    std::string error;  // the whole text, or its start when `prefix_only`
    bool prefix_only = false;
  };
  const std::vector<Case> cases = {
      {"500 without error entries", fake::Fault::RefuseWithoutErrors(500), "云端请求失败 (500)"},
      {"500 with an error entry", fake::Fault::Refuse(500, 10001, "service unavailable"),
       "云端错误: service unavailable"},
      {"HTML error page", fake::Fault::Raw(500, page),
       "云端接口异常 (500): " + page.substr(0, 200) + "…"},
      {"empty body", fake::Fault::Raw(502, ""), "云端接口异常 (502): "},
      {"JSON cut short", fake::Fault::Raw(200, cut_json, "application/json"),
       "云端接口异常 (200): " + cut_json},
      // The connection closes before the announced length: the transport's own text.
      {"body cut off in transit", fake::Fault::CutShort(), "GET " + cf_.base_url() + "/client/v4/",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cf_.ClearFaults();
    cf_.InjectFault("GET", "/zones", c.fault);
    auto res = api_.Post("/api/sync", "");
    EXPECT_EQ(res.status, 400) << res.body;
    if (c.prefix_only) {
      EXPECT_TRUE(res.ErrorText().starts_with(c.error)) << res.ErrorText();
      EXPECT_NE(res.ErrorText().find("transfer closed"), std::string::npos) << res.ErrorText();
    } else {
      EXPECT_EQ(res.ErrorText(), c.error);
    }
    // Whatever Cloudflare did, the panel itself keeps answering.
    EXPECT_EQ(panel_->client().Get("/api/health").status, 200);
  }
}

TEST_F(FaultsTest, AHangingCloudflareHoldsUpOnlyTheRequestsThatWaitForIt) {
  // An import and three domain binds, all waiting for the zone listing.
  constexpr int kHanging = 4;
  cf_.InjectFault("GET", "/zones", fake::Fault::Delay(std::chrono::seconds(6)));
  std::atomic<int> finished{0};
  std::vector<std::thread> hanging;
  for (int i = 0; i < kHanging; ++i) {
    hanging.emplace_back([&, i] {
      if (i == 0) {
        api_.Post("/api/sync", "");
      } else {
        api_.Post("/api/domains", json{{"name", "other" + std::to_string(i) + ".com"}}.dump());
      }
      ++finished;
    });
  }
  // Wait until every hanging request is parked at the fake.
  while (cf_.RequestCount("GET", "/zones") < kHanging) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Requests that need no Cloudflare, and one that needs another of its routes.
  EXPECT_EQ(panel_->client().Get("/api/health").status, 200);
  EXPECT_EQ(api_.Get("/api/me").status, 200);
  EXPECT_EQ(api_.Get("/api/mappings").status, 200);
  EXPECT_EQ(api_.Get("/api/overview").status, 200);
  auto saved = api_.Put("/api/credential", json{{"api_token", kToken}}.dump());
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(finished.load(), 0) << "the hanging requests ended before the others were served";
  for (auto& t : hanging) t.join();
  EXPECT_EQ(finished.load(), kHanging);
}

}  // namespace
}  // namespace qv::testing
