// The panel's own alerts end to end: the real panel checks a local service that goes down
// and comes back, and posts to webhooks served by a receiver in this test.
#include <fmt/core.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "core/messages.h"
#include "e2e/publishing_fixture.h"
#include "fakes/http_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// Answers every webhook post and keeps it: "/hang" never answers (until the end of the
// test), "/fail" answers 500, anything else 200.
class Receiver {
 public:
  Receiver()
      : server_([this](const fake::HttpExchangeRequest& req) {
          {
            std::lock_guard lock(mu_);
            received_.push_back(req);
          }
          if (req.target == "/hang") return fake::HttpExchangeResponse{.delay = seconds(120)};
          if (req.target == "/fail") return fake::HttpExchangeResponse{.status = 500};
          return fake::HttpExchangeResponse{.body = "{}"};
        }) {}

  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_.port()) + path;
  }
  std::vector<fake::HttpExchangeRequest> At(const std::string& path) {
    std::lock_guard lock(mu_);
    std::vector<fake::HttpExchangeRequest> out;
    for (const auto& r : received_) {
      if (r.target == path) out.push_back(r);
    }
    return out;
  }
  // The generic bodies posted to `path` with the event `event`.
  std::vector<json> Events(const std::string& path, const std::string& event) {
    std::vector<json> out;
    for (const auto& r : At(path)) {
      json body = json::parse(r.body, nullptr, false);
      if (body.is_object() && body.value("event", "") == event) out.push_back(body);
    }
    return out;
  }

 private:
  std::mutex mu_;  // guards received_
  std::vector<fake::HttpExchangeRequest> received_;
  fake::HttpServer server_;
};

// A local service that answers while `up`, else closes every connection unanswered.
class Service {
 public:
  Service()
      : server_([this](const fake::HttpExchangeRequest&) {
          if (up_) return fake::HttpExchangeResponse{.content_type = "text/plain", .body = "ok"};
          return fake::HttpExchangeResponse{.drop = true};
        }) {}
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  void Set(bool up) { up_ = up; }

 private:
  std::atomic<bool> up_{true};
  fake::HttpServer server_;
};

class AlertWebhooksTest : public PublishingTest {
 protected:
  void AdjustPanel(PanelOptions& options) override {
    options.env["QUORV_TEST_HEALTH_INTERVAL_MS"] = "200";
    options.env["QUORV_TEST_ALERT_BACKOFF_MS"] = "100,100,100";
    options.env["QUORV_TEST_CLOCK_FILE"] = clock_file_;
  }

  void SetClock(int64_t unix_seconds) {
    std::ofstream(clock_file_) << unix_seconds << "\n";
  }

  int64_t AddWebhook(json body) {
    auto res = api_.Post("/api/alerts/webhooks", body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("id", int64_t{0});
  }

  json Test(int64_t id) {
    auto res = api_.Post("/api/alerts/webhooks/" + std::to_string(id) + "/test", "");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json();
  }

  // The mapping's last check, once it is `state`.
  bool HealthIs(int64_t id, const std::string& state) {
    // The answer is held by name: a loop over a member of a temporary would read freed memory.
    const json answer = api_.Get("/api/insight/services").Json();
    for (const auto& s : answer["services"]) {
      if (s["mapping_id"] == id && s["state"] == state) return true;
    }
    return false;
  }

  // Waits until the check time of mapping `id` has moved `rounds` times (at least as many
  // rounds; the time is kept to the second).
  void WaitRounds(int64_t id, int rounds) {
    std::string last;
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    for (int seen = 0; seen < rounds;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no more checks of " << id;
      std::string at;
      const json answer = api_.Get("/api/insight/services").Json();
      for (const auto& s : answer["services"]) {
        if (s["mapping_id"] == id && s["checked_at"].is_string()) at = s["checked_at"];
      }
      if (!at.empty() && at != last) {
        if (!last.empty()) ++seen;
        last = at;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  int64_t Publish(const Service& service, const std::string& host = "app.example.com") {
    auto res = CreateMapping(host, service.Address());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("id", int64_t{0});
  }

  TempDir clock_dir_;
  const std::string clock_file_ = clock_dir_.File("clock");
  Receiver receiver_;
};

TEST_F(AlertWebhooksTest, ServiceDownAfterTwoFailedChecksAndUpWhenItAnswersAgain) {
  AddWebhook({{"name", "ops"}, {"preset", "generic"}, {"url", receiver_.Url("/generic")},
              {"events", {"service_down", "service_up"}}});
  Service service;
  const int64_t id = Publish(service);
  ASSERT_TRUE(Eventually([&] { return HealthIs(id, "up"); }, seconds(30)));
  service.Set(false);
  ASSERT_TRUE(Eventually([&] { return !receiver_.Events("/generic", "service_down").empty(); },
                         seconds(30)));
  const json down = receiver_.Events("/generic", "service_down")[0];
  EXPECT_EQ(down["hostname"], "app.example.com");
  EXPECT_EQ(down["mapping_id"], id);
  EXPECT_EQ(down["state"], "down");
  EXPECT_TRUE(down["time"].is_string());
  EXPECT_NE(down["text"].get<std::string>().find("app.example.com"), std::string::npos);
  EXPECT_TRUE(receiver_.Events("/generic", "service_up").empty());
  service.Set(true);
  ASSERT_TRUE(Eventually([&] { return !receiver_.Events("/generic", "service_up").empty(); },
                         seconds(30)));
  const json up = receiver_.Events("/generic", "service_up")[0];
  EXPECT_EQ(up["hostname"], "app.example.com");
  EXPECT_EQ(up["state"], "up");
  EXPECT_EQ(receiver_.Events("/generic", "service_down").size(), 1u);
  // The delivery is kept and listed.
  auto list = api_.Get("/api/alerts/webhooks").Json();
  EXPECT_EQ(list["webhooks"][0]["last"]["ok"], true);
  EXPECT_EQ(list["webhooks"][0]["last"]["status"], 200);
}

TEST_F(AlertWebhooksTest, ARepeatedDownIsHeldBackForTenMinutes) {
  const int64_t start = 1'900'000'000;
  SetClock(start);
  AddWebhook({{"name", "ops"}, {"preset", "generic"}, {"url", receiver_.Url("/generic")}});
  Service service;
  const int64_t id = Publish(service);
  ASSERT_TRUE(Eventually([&] { return HealthIs(id, "up"); }, seconds(30)));
  auto count = [&](const char* event) { return receiver_.Events("/generic", event).size(); };
  service.Set(false);
  ASSERT_TRUE(Eventually([&] { return count("service_down") == 1; }, seconds(30)));
  service.Set(true);
  ASSERT_TRUE(Eventually([&] { return count("service_up") == 1; }, seconds(30)));
  // Down again five minutes later: held back, and so is its recovery.
  SetClock(start + 300);
  service.Set(false);
  ASSERT_TRUE(Eventually([&] { return HealthIs(id, "down"); }, seconds(30)));
  WaitRounds(id, 4);
  EXPECT_EQ(count("service_down"), 1u);
  // Still down when the ten minutes are over: it goes out then.
  SetClock(start + 601);
  ASSERT_TRUE(Eventually([&] { return count("service_down") == 2; }, seconds(30)));
  EXPECT_EQ(count("service_up"), 1u);
  service.Set(true);
  ASSERT_TRUE(Eventually([&] { return count("service_up") == 2; }, seconds(30)));
}

TEST_F(AlertWebhooksTest, EachPresetPostsItsOwnBody) {
  struct Case {
    const char* preset;
    json params;
    // The body's members besides the text, and where the text sits.
    json fixed;
    std::vector<std::string> text_at;
  } cases[] = {
      {"generic", json::object(), {{"event", "test"}, {"state", "test"}, {"hostname", ""}},
       {"text"}},
      {"gotify", {{"priority", "8"}}, {{"priority", 8}}, {"message"}},
      {"telegram", {{"chat_id", "-1001234"}}, {{"chat_id", "-1001234"}}, {"text"}},
      {"slack", json::object(), json::object(), {"text"}},
      {"dingtalk", json::object(), {{"msgtype", "text"}}, {"text", "content"}},
      {"feishu", json::object(), {{"msg_type", "text"}}, {"content", "text"}},
      {"wecom", json::object(), {{"msgtype", "text"}}, {"text", "content"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    const std::string path = std::string("/p/") + c.preset;
    const int64_t id = AddWebhook(
        {{"name", c.preset}, {"preset", c.preset}, {"url", receiver_.Url(path)},
         {"params", c.params}});
    const json result = Test(id);
    EXPECT_EQ(result["ok"], true) << result;
    EXPECT_EQ(result["status"], 200);
    auto got = receiver_.At(path);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].headers["content-type"], "application/json");
    const json body = json::parse(got[0].body);
    for (const auto& [key, value] : c.fixed.items()) EXPECT_EQ(body[key], value) << key;
    json text = body;
    for (const auto& key : c.text_at) text = text[key];
    ASSERT_TRUE(text.is_string()) << body;
    EXPECT_NE(text.get<std::string>().find(c.preset), std::string::npos) << body;
  }
  // ntfy: the text itself as the body, the title in a header.
  const int64_t ntfy = AddWebhook(
      {{"name", "phone"}, {"preset", "ntfy"}, {"url", receiver_.Url("/p/ntfy")}});
  EXPECT_EQ(Test(ntfy)["ok"], true);
  auto got = receiver_.At("/p/ntfy");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].headers["title"], "Quorvane");
  EXPECT_EQ(got[0].headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_NE(got[0].body.find("phone"), std::string::npos);
}

TEST_F(AlertWebhooksTest, AHangingOrFailingWebhookDelaysNothingElse) {
  const json events = {"service_down"};
  AddWebhook({{"name", "hangs"}, {"preset", "generic"}, {"url", receiver_.Url("/hang")},
              {"events", events}});
  const int64_t failing = AddWebhook({{"name", "fails"}, {"preset", "generic"},
                                      {"url", receiver_.Url("/fail")}, {"events", events}});
  AddWebhook({{"name", "works"}, {"preset", "generic"}, {"url", receiver_.Url("/ok")},
              {"events", events}});
  Service service;
  const int64_t id = Publish(service);
  ASSERT_TRUE(Eventually([&] { return HealthIs(id, "up"); }, seconds(30)));
  service.Set(false);
  ASSERT_TRUE(Eventually([&] { return !receiver_.At("/hang").empty(); }, seconds(30)));
  // The hanging one is still waiting for its answer while the others are done.
  ASSERT_TRUE(Eventually([&] { return !receiver_.At("/ok").empty(); }, seconds(5)));
  ASSERT_TRUE(Eventually([&] { return receiver_.At("/fail").size() == 4; }, seconds(10)));
  const auto before = std::chrono::steady_clock::now();
  auto list = api_.Get("/api/alerts/webhooks");
  EXPECT_EQ(list.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - before, seconds(2));
  // The health checks go on meanwhile.
  WaitRounds(id, 2);
  json last;
  const json listed = list.Json();
  for (const auto& w : listed["webhooks"]) {
    if (w["id"] == failing) last = w["last"];
  }
  EXPECT_EQ(last["ok"], false);
  EXPECT_EQ(last["status"], 500);
  EXPECT_EQ(last["error"], fmt::format(msg::kWebhookHttpStatus, 500));
  // The test button on the failing one says why.
  const json result = Test(failing);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["error"], fmt::format(msg::kWebhookHttpStatus, 500));
}

TEST_F(AlertWebhooksTest, RefusesUrlsThatAreNotPlainHttpToAHost) {
  for (const char* url : {"ftp://example.com/x", "file:///etc/passwd", "example.com/hook",
                          "https://", "https://user:secret@example.com/hook",
                          "https://example.com@127.0.0.1/", "javascript:alert(1)",
                          "http://exa mple.com/", "https://example.com:99999/"}) {
    auto res = api_.Post("/api/alerts/webhooks",
                         json{{"name", "x"}, {"preset", "slack"}, {"url", url}}.dump());
    EXPECT_EQ(res.status, 400) << url;
    EXPECT_EQ(res.Json().value("error", ""), msg::kWebhookUrlInvalid) << url;
  }
  struct Case {
    json body;
    std::string error;
  } cases[] = {
      {{{"name", "x"}, {"preset", "slack"}}, msg::kWebhookUrlRequired},
      {{{"name", ""}, {"preset", "slack"}, {"url", "https://h.test/x"}},
       msg::kWebhookNameInvalid},
      {{{"name", "x"}, {"preset", "email"}, {"url", "https://h.test/x"}},
       fmt::format(msg::kWebhookPresetInvalid, "email")},
      {{{"name", "x"}, {"preset", "telegram"}, {"url", "https://h.test/x"}},
       fmt::format(msg::kWebhookParamRequired, "chat_id")},
      {{{"name", "x"}, {"preset", "slack"}, {"url", "https://h.test/x"}, {"events", json::array()}},
       msg::kWebhookEventsRequired},
      {{{"name", "x"}, {"preset", "slack"}, {"url", "https://h.test/x"}, {"events", {"reboot"}}},
       fmt::format(msg::kWebhookEventInvalid, "reboot")},
  };
  for (const auto& c : cases) {
    auto res = api_.Post("/api/alerts/webhooks", c.body.dump());
    EXPECT_EQ(res.status, 400) << c.body;
    EXPECT_EQ(res.Json().value("error", ""), c.error) << c.body;
  }
  EXPECT_EQ(api_.Get("/api/alerts/webhooks").Json()["webhooks"].size(), 0u);
}

TEST_F(AlertWebhooksTest, TheUrlIsNeverShownBackNorLogged) {
  const std::string secret = "T0SECRET/B0SECRET/xoxbSECRETwxyz";
  const std::string path = "/services/" + secret;
  auto created = api_.Post("/api/alerts/webhooks",
                           json{{"name", "team chat"}, {"preset", "slack"},
                                {"url", receiver_.Url(path)}}.dump());
  ASSERT_EQ(created.status, 200) << created.body;
  const int64_t id = created.Json()["id"];
  EXPECT_EQ(created.Json()["url"], receiver_.Url("/…wxyz"));
  // Renamed without the URL: the stored one stays and still works.
  auto renamed = api_.Put("/api/alerts/webhooks/" + std::to_string(id),
                          json{{"name", "team room"}, {"url", ""}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.Json()["name"], "team room");
  EXPECT_EQ(Test(id)["ok"], true);
  EXPECT_EQ(receiver_.At(path).size(), 1u);
  EXPECT_EQ(OpenStore()->GetAlertWebhook(id)->url, receiver_.Url(path));
  auto list = api_.Get("/api/alerts/webhooks");
  auto audit = api_.Get("/api/audit?kind=alerts");
  ASSERT_EQ(audit.status, 200);
  EXPECT_NE(audit.body.find("team room"), std::string::npos) << audit.body;
  EXPECT_NE(audit.body.find("/api/alerts/webhooks/{id}/test"), std::string::npos);
  for (const auto* body : {&created.body, &renamed.body, &list.body, &audit.body}) {
    EXPECT_EQ(body->find("SECRET"), std::string::npos) << *body;
  }
  EXPECT_EQ(api_.Do("DELETE", "/api/alerts/webhooks/" + std::to_string(id)).status, 200);
  EXPECT_EQ(api_.Do("DELETE", "/api/alerts/webhooks/" + std::to_string(id)).status, 404);
}

}  // namespace
}  // namespace qv::testing
