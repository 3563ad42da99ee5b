#include "metrics/counter_family.h"

namespace qv::metrics {

void CounterFamily::Add(std::initializer_list<std::string_view> values, uint64_t n) {
  const std::span<const std::string_view> key(values.begin(), values.size());
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  if (it == counts_.end()) it = counts_.emplace(ToLabelValues(key), 0).first;
  it->second += n;
}

std::vector<std::pair<LabelValues, uint64_t>> CounterFamily::Snapshot() const {
  std::lock_guard lock(mu_);
  return {counts_.begin(), counts_.end()};
}

}  // namespace qv::metrics
