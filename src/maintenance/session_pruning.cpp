#include "maintenance/session_pruning.h"

#include "core/log.h"

namespace qv::maintenance {

void SessionPruning::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto pruned = store_.DeleteExpiredSessions(); !pruned) {
        Log("sessions: {}", pruned.error().text());
      }
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, stop, interval_, [] { return false; });
    }
  });
}

void SessionPruning::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace qv::maintenance
