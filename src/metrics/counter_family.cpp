/*
 * Counts under a lock in a hash map keyed by label values, and hands out sorted copies of it.
 */
#include "metrics/counter_family.h"

#include <algorithm>

namespace qv::metrics {

void CounterFamily::Add(std::initializer_list<std::string_view> values, uint64_t n) {
  const std::span<const std::string_view> key(values.begin(), values.size());
  std::lock_guard lock(mu_);
  auto it = counts_.find(key);
  // The string_view key is turned into owned strings only here, when the combination is new.
  if (it == counts_.end()) it = counts_.emplace(ToLabelValues(key), 0).first;
  it->second += n;
}

std::vector<std::pair<LabelValues, uint64_t>> CounterFamily::Snapshot() const {
  std::vector<std::pair<LabelValues, uint64_t>> out;
  {
    std::lock_guard lock(mu_);
    out.assign(counts_.begin(), counts_.end());
  }
  // Sorting works on the copy after the lock is released, so it does not hold up Add.
  std::ranges::sort(out, {}, &std::pair<LabelValues, uint64_t>::first);
  return out;
}

}  // namespace qv::metrics
