// Deliveries: on their own threads, retried after the back-off, results kept, stopped fast.
#include "alerts/webhook_sender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "store/store.h"
#include "support/assertions.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace qv::alerts {
namespace {

using std::chrono::milliseconds;

class WebhookSenderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = store::Store::Open(dir_.path());
    ASSERT_TRUE(opened.has_value());
    store_ = std::move(*opened);
  }

  int64_t AddHook(const std::string& url, std::vector<std::string> events = {kServiceDown}) {
    store::AlertWebhook hook;
    hook.name = url;
    hook.preset = "generic";
    hook.url = url;
    hook.params = "{}";
    hook.events = std::move(events);
    hook.created_at = NowTimestamp();
    auto id = store_->CreateAlertWebhook(hook);
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }

  // A receiver per URL: "hang" waits until cancelled, "fail" answers 500, "flaky" answers
  // 500 twice and then 200, anything else 200.
  WebhookSender::Options Options() {
    WebhookSender::Options options;
    options.backoff = {milliseconds(10), milliseconds(10), milliseconds(10)};
    options.perform = [this](const fetch::Request& r, const fetch::Options& how) {
      int n = 0;
      {
        std::lock_guard lock(mu_);
        n = ++calls_[r.url];
      }
      fetch::Reply reply;
      if (r.url.ends_with("/hang")) {
        while (!how.cancel->load()) std::this_thread::sleep_for(milliseconds(5));
        reply.failure = fetch::Failure::kCancelled;
        return reply;
      }
      reply.status = r.url.ends_with("/fail") || (r.url.ends_with("/flaky") && n <= 2) ? 500 : 200;
      return reply;
    };
    return options;
  }

  int Calls(const std::string& url) {
    std::lock_guard lock(mu_);
    return calls_[url];
  }

  store::AlertWebhook Stored(int64_t id) { return store_->GetAlertWebhook(id).value(); }

  Alert DownAlert() {
    Alert a;
    a.event = kServiceDown;
    a.state = "down";
    a.text = "down";
    return a;
  }

  testing::TempDir dir_;
  std::unique_ptr<store::Store> store_;
  std::mutex mu_;
  std::map<std::string, int> calls_;
};

TEST_F(WebhookSenderTest, AHangingWebhookHoldsUpNeitherTheCallerNorAnother) {
  AddHook("http://r.test/hang");
  const int64_t ok = AddHook("http://r.test/ok");
  WebhookSender sender(*store_, Options());
  const auto before = std::chrono::steady_clock::now();
  sender.Send(DownAlert());
  EXPECT_LT(std::chrono::steady_clock::now() - before, milliseconds(500));
  EXPECT_TRUE(testing::Eventually([&] { return !Stored(ok).last_at.empty(); }));
  EXPECT_EQ(Stored(ok).last_status, 200);
  EXPECT_EQ(Stored(ok).last_error, "");
  const auto stopping = std::chrono::steady_clock::now();
  sender.Stop();  // cancels the hanging exchange
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, milliseconds(2000));
}

TEST_F(WebhookSenderTest, RetriesAfterTheBackOffAndKeepsTheLastResult) {
  const int64_t flaky = AddHook("http://r.test/flaky");
  const int64_t fail = AddHook("http://r.test/fail");
  WebhookSender sender(*store_, Options());
  sender.Send(DownAlert());
  EXPECT_TRUE(testing::Eventually([&] { return Calls("http://r.test/fail") == 4; }));
  EXPECT_TRUE(testing::Eventually([&] { return Stored(flaky).last_status == 200; }));
  EXPECT_EQ(Calls("http://r.test/flaky"), 3);
  EXPECT_EQ(Stored(flaky).last_error, "");
  EXPECT_TRUE(testing::Eventually([&] { return !Stored(fail).last_error.empty(); }));
  EXPECT_EQ(Stored(fail).last_status, 500);
  EXPECT_NE(Stored(fail).last_error.find("500"), std::string::npos);
  sender.Stop();
  EXPECT_EQ(Calls("http://r.test/fail"), 4);  // one try and three retries, no more
}

TEST_F(WebhookSenderTest, OnlyWebhooksThatTakeTheEventGetIt) {
  AddHook("http://r.test/up-only", {kServiceUp});
  const int64_t down = AddHook("http://r.test/down");
  WebhookSender sender(*store_, Options());
  sender.Send(DownAlert());
  EXPECT_TRUE(testing::Eventually([&] { return !Stored(down).last_at.empty(); }));
  sender.Stop();
  EXPECT_EQ(Calls("http://r.test/up-only"), 0);
}

}  // namespace
}  // namespace qv::alerts
