// Background health checks of the mappings' local services, kept in memory.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/timestamp.h"
#include "insight/service_check.h"

namespace qv::insight {

// A service to check, as the store holds it.
struct HealthTarget {
  int64_t mapping_id = 0;
  std::string service;
};

// The last check of one mapping.
struct HealthEntry {
  std::string service;  // the address that was checked
  ServiceResult result;
  std::string checked_at;  // RFC 3339
};

// One check of a round, for those who keep or act on every check (history, alerts).
struct RoundResult {
  int64_t mapping_id = 0;
  ServiceResult result;
  SysSeconds checked_at{};
};

struct HealthSnapshot {
  std::map<int64_t, HealthEntry> results;
  // Targets of the running round not checked yet.
  std::set<std::pair<int64_t, std::string>> queued;

  // The last check of the mapping at its current address `service`; null when it was not
  // checked there yet (a result of a former address says nothing about the current one).
  const HealthEntry* At(int64_t mapping_id, const std::string& service) const;
  // True when the mapping waits for a check that no running round will make.
  bool Unseen(int64_t mapping_id, const std::string& service) const {
    return At(mapping_id, service) == nullptr && !queued.contains({mapping_id, service});
  }
};

class HealthMonitor {
 public:
  using ListTargets = std::function<Result<std::vector<HealthTarget>>()>;
  using Check = std::function<ServiceResult(std::string_view, const std::atomic<bool>*)>;
  using RoundListener = std::function<void(const std::vector<RoundResult>&)>;

  struct Options {
    std::chrono::milliseconds interval{30000};  // from the end of one round to the next
    int parallel = 8;                           // checks running at the same time
  };

  // `list` is called at the start of every round; `check` defaults to CheckService.
  HealthMonitor(ListTargets list, Options options, Check check = CheckService);
  ~HealthMonitor();  // stops
  HealthMonitor(const HealthMonitor&) = delete;
  HealthMonitor& operator=(const HealthMonitor&) = delete;

  // Adds `listener`, which runs on the monitor's thread after each round that checked
  // anything, with that round's checks (a round cut short by Stop is not told); listeners
  // run in the order they were added. Call before Start.
  void OnRound(RoundListener listener);
  // Starts the background thread, which runs a round at once and then one per interval.
  // A second call does nothing.
  void Start();
  // Cancels the checks in flight, ends the thread and waits for it. Idempotent.
  void Stop();
  // Asks for a round as soon as the running one (if any) ends.
  void Nudge();
  // A copy of the results; never waits on a check.
  HealthSnapshot Snapshot() const;

 private:
  void Loop();
  void RunRound();

  const ListTargets list_;
  const Options options_;
  const Check check_;
  std::vector<RoundListener> on_round_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;  // guards results_, queued_, nudged_, started_
  std::condition_variable wake_;
  std::map<int64_t, HealthEntry> results_;
  std::set<std::pair<int64_t, std::string>> queued_;
  bool nudged_ = false;
  bool started_ = false;
  std::thread thread_;
};

}  // namespace qv::insight
