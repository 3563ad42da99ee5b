/*
 * Polls a probe on its own thread and reports differences between successive answers, until a stop
 * flag set under the mutex wakes and ends the loop.
 */
#include "alerts/connector_watch.h"

namespace qv::alerts {

ConnectorWatch::ConnectorWatch(IsRunning running, OnChange changed,
                               std::chrono::milliseconds interval)
    : running_(std::move(running)), changed_(std::move(changed)), interval_(interval) {}

ConnectorWatch::~ConnectorWatch() { Stop(); }

void ConnectorWatch::Start() {
  std::lock_guard lock(mu_);
  // stop_ is never cleared, so a stopped watch cannot be started again.
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void ConnectorWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ConnectorWatch::Loop() {
  std::optional<bool> last;
  for (;;) {
    // Probe and callback run without mu_, so a slow one delays Stop only at the join.
    const bool now = running_();
    if (last && *last != now) changed_(now);
    last = now;
    std::unique_lock lock(mu_);
    if (wake_.wait_for(lock, interval_, [this] { return stop_; })) return;
  }
}

}  // namespace qv::alerts
