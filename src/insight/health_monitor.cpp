/*
 * Checks services in rounds on one background thread, which spreads a round over short-lived
 * workers, joins them and then tells the listeners. Workers record into results_ and queued_ under
 * mu_, and Snapshot copies both under the same lock. Between rounds the loop sleeps on wake_ until
 * the interval ends or a flag set by Stop or Nudge wakes it.
 */
#include "insight/health_monitor.h"

#include <algorithm>

#include "core/log.h"
#include "core/timestamp.h"

namespace qv::insight {

HealthMonitor::HealthMonitor(ListTargets list, Options options, Check check)
    : list_(std::move(list)), options_(options), check_(std::move(check)) {}

HealthMonitor::~HealthMonitor() { Stop(); }

void HealthMonitor::OnRound(RoundListener listener) { on_round_.push_back(std::move(listener)); }

void HealthMonitor::Start() {
  std::lock_guard lock(mu_);
  // Stop leaves stop_ set, so a stopped monitor cannot be started again.
  if (started_ || stop_) return;
  started_ = true;
  thread_ = std::thread([this] { Loop(); });
}

void HealthMonitor::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without holding mu_, which the loop and its workers need in order to finish.
  if (thread_.joinable()) thread_.join();
}

void HealthMonitor::Nudge() {
  {
    std::lock_guard lock(mu_);
    nudged_ = true;
  }
  wake_.notify_all();
}

const HealthEntry* HealthSnapshot::At(int64_t mapping_id, const std::string& service) const {
  auto found = results.find(mapping_id);
  return found == results.end() || found->second.service != service ? nullptr : &found->second;
}

HealthSnapshot HealthMonitor::Snapshot() const {
  std::lock_guard lock(mu_);
  return {results_, queued_};
}

void HealthMonitor::Loop() {
  while (!stop_) {
    {
      std::lock_guard lock(mu_);
      // Cleared before the round, so a Nudge that arrives during it survives and the wait below
      // returns at once.
      nudged_ = false;
    }
    RunRound();
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, options_.interval, [this] { return stop_.load() || nudged_; });
  }
}

void HealthMonitor::RunRound() {
  auto targets = list_();
  if (!targets) {
    Log("service health: {}", targets.error().text());
    // A failed listing keeps the earlier results; the next round tries again.
    return;
  }
  {
    // Results of mappings that are gone or disabled are dropped with the round that no
    // longer lists them.
    std::lock_guard lock(mu_);
    std::set<int64_t> listed;
    for (const auto& t : *targets) {
      listed.insert(t.mapping_id);
      queued_.emplace(t.mapping_id, t.service);
    }
    std::erase_if(results_, [&](const auto& r) { return !listed.contains(r.first); });
  }
  std::atomic<size_t> next{0};
  std::vector<RoundResult> round;  // guarded by mu_ while the workers run
  auto work = [&] {
    for (size_t i = next++; i < targets->size() && !stop_; i = next++) {
      const HealthTarget& t = (*targets)[i];
      ServiceResult result = check_(t.service, &stop_);
      const SysSeconds now = NowSeconds();
      std::lock_guard lock(mu_);
      queued_.erase({t.mapping_id, t.service});
      // A check cut short by Stop says nothing about the service, so its result is dropped.
      if (stop_) continue;
      if (!on_round_.empty()) round.push_back({t.mapping_id, result, now});
      results_[t.mapping_id] = {t.service, std::move(result), FormatTimestamp(now)};
    }
  };
  const size_t workers =
      std::min(targets->size(), static_cast<size_t>(std::max(1, options_.parallel)));
  std::vector<std::thread> pool;
  pool.reserve(workers);
  for (size_t i = 0; i < workers; ++i) pool.emplace_back(work);
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(mu_);
    queued_.clear();
  }
  if (round.empty() || stop_) return;
  // Called without mu_, so a listener may take a Snapshot or Nudge.
  for (const auto& listener : on_round_) listener(round);
}

}  // namespace qv::insight
