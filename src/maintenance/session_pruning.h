// Ends expired sessions while the panel runs: without it every login of the week would
// stay a row until the next start. Each pass also drops the audit log's entries older
// than it keeps them (store::Store::kAuditKeepDays).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "store/store.h"

namespace qv::maintenance {

class SessionPruning {
 public:
  static constexpr std::chrono::milliseconds kInterval = std::chrono::hours(1);

  // `interval` is the time between passes; tests make it short.
  explicit SessionPruning(store::Store& store, std::chrono::milliseconds interval = kInterval)
      : store_(store), interval_(interval) {}
  ~SessionPruning() { Stop(); }
  SessionPruning(const SessionPruning&) = delete;
  SessionPruning& operator=(const SessionPruning&) = delete;

  // Deletes expired sessions (and aged audit entries) at once, on the caller's thread, and
  // then every interval on a background thread; a failed pass is logged and the next one
  // tries again.
  void Start();
  // Ends the thread without waiting out the interval; returns once it has ended.
  void Stop();

 private:
  store::Store& store_;
  const std::chrono::milliseconds interval_;
  std::mutex mu_;  // only for waiting on wake_: no state is shared with the thread
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace qv::maintenance
