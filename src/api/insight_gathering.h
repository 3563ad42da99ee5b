// Drift, diagnosis and traffic, the server's side: reading the store and Cloudflare for the
// comparisons of insight/, and making the repairs they plan.
#pragma once

#include <mutex>
#include <vector>

#include "core/error.h"
#include "core/json_object.h"

namespace qv::insight {
struct DriftReport;
struct DriftRepairOutcome;
struct DriftSelection;
struct HealthTarget;
}  // namespace qv::insight
namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
struct Mapping;
}  // namespace qv::store

namespace qv::api {

class InsightGathering {
 public:
  // Both must outlive this.
  InsightGathering(store::Store& store, publish::Publisher& publisher)
      : store_(store), publisher_(publisher) {}
  InsightGathering(const InsightGathering&) = delete;
  InsightGathering& operator=(const InsightGathering&) = delete;

  // Differences between the store and Cloudflare; parts that could not be read are
  // listed as unchecked. Never fails.
  insight::DriftReport FindDrift();
  // Makes Cloudflare match the store for the chosen items of a fresh report; one repair
  // runs at a time, so two never write the same record twice. Thread-safe.
  insight::DriftRepairOutcome RepairDrift(const insight::DriftSelection& selection);
  // The ordered checks of one mapping's path from a visitor to its service, as answered.
  JsonObject Diagnose(const store::Mapping& mapping);

 private:
  std::mutex repair_mu_;  // held for a whole drift repair
  store::Store& store_;
  publish::Publisher& publisher_;
};

// The enabled mappings' services, for the health checker.
[[nodiscard]] Result<std::vector<insight::HealthTarget>> HealthTargets(store::Store& store);

}  // namespace qv::api
