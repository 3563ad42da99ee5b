#include "maintenance/session_pruning.h"

#include "core/log.h"

namespace qv::maintenance {

namespace {

void Prune(store::Store& store) {
  if (auto pruned = store.DeleteExpiredSessions(); !pruned) {
    Log("sessions: {}", pruned.error().text());
  }
  // The audit log trims itself as it grows; this ages it out while nothing is changed.
  if (auto pruned = store.PruneAuditAsKept(NowSeconds()); !pruned) {
    Log("audit log: {}", pruned.error().text());
  }
}

}  // namespace

void SessionPruning::Start() {
  // The first pass runs here, so the panel serves only once the rows that expired while it
  // was stopped are gone.
  Prune(store_);
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      std::unique_lock lock(mu_);
      wake_.wait_for(lock, stop, interval_, [] { return false; });
      if (stop.stop_requested()) return;
      lock.unlock();
      Prune(store_);
    }
  });
}

void SessionPruning::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

}  // namespace qv::maintenance
