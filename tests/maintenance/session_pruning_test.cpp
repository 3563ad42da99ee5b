// The background job that ends expired sessions while the panel runs.
#include "maintenance/session_pruning.h"

#include <thread>

#include "store/store_fixture.h"

namespace qv::maintenance {
namespace {

using namespace std::chrono;
using store::StoreTest;

// Polls until the session `token` is gone; false after a generous deadline.
bool WaitGone(store::Store& st, const std::string& token) {
  const auto deadline = steady_clock::now() + seconds(30);
  while (steady_clock::now() < deadline) {
    auto row = st.GetSession(token);
    if (!row && row.error().Is(ErrorKind::kNotFound)) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

TEST_F(StoreTest, SessionPruningEndsExpiredSessionsOnEveryPass) {
  const SysSeconds now = NowSeconds();
  ASSERT_OK(store_->SaveSession("live", 1, "admin", now + hours(1)));
  ASSERT_OK(store_->SaveSession("expired-before-start", 1, "admin", now - seconds(1)));
  SessionPruning pruning(*store_, milliseconds(50));
  pruning.Start();
  EXPECT_TRUE(WaitGone(*store_, "expired-before-start"));
  // Saved after a pass has run: only a later pass removes it.
  ASSERT_OK(store_->SaveSession("expired-later", 1, "admin", now - seconds(1)));
  EXPECT_TRUE(WaitGone(*store_, "expired-later"));
  EXPECT_OK(store_->GetSession("live"));
  pruning.Stop();
}

TEST_F(StoreTest, SessionPruningStopsWithoutWaitingOutItsInterval) {
  SessionPruning pruning(*store_);
  EXPECT_EQ(SessionPruning::kInterval, hours(1));
  pruning.Start();
  const auto start = steady_clock::now();
  pruning.Stop();
  EXPECT_LT(steady_clock::now() - start, seconds(10));
}

}  // namespace
}  // namespace qv::maintenance
