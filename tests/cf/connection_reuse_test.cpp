// Consecutive calls share one kept-alive connection, whichever client or
// thread makes them.
#include <thread>
#include <vector>

#include "cf_fixture.h"

namespace qv::cf {
namespace {

TEST_F(CloudflareTest, ConsecutiveCallsReuseOneConnection) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  for (int i = 0; i < 10; ++i) {
    // A fresh client for each call, as the panel makes one per request.
    ASSERT_OK(NewClient().GetZone(zone));
    ASSERT_OK(NewClient().SetDevelopmentMode(zone, i % 2 == 0));
  }
  std::thread other([&] { ASSERT_OK(NewClient().ListAccounts()); });
  other.join();
  EXPECT_EQ(fake_.Requests().size(), 21u);
  EXPECT_EQ(fake_.ConnectionCount(), 1);
}

TEST_F(CloudflareTest, ConcurrentCallsAllSucceed) {
  std::string zone = fake_.AddZone("example.com", kAccount);
  constexpr int kThreads = 8;
  constexpr int kCalls = 10;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) ok += NewClient().GetZone(zone).has_value() ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kThreads * kCalls);
  // At most one connection per thread that was busy at the same time.
  EXPECT_LE(fake_.ConnectionCount(), kThreads);
}

}  // namespace
}  // namespace qv::cf
