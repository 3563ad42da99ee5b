/*
 * Sorts observations into buckets per label combination, under a lock, and hands out sorted
 * copies.
 */
#include "metrics/histogram_family.h"

#include <algorithm>

namespace qv::metrics {

// A value equal to a bound belongs to that bound's bucket: with bounds {1, 2.5}, 1 goes to index
// 0, 2 to index 1 and 3 to index 2, the extra bucket that the size() + 1 below provides.
void HistogramFamily::Observe(std::initializer_list<std::string_view> values, double value) {
  const std::span<const std::string_view> key(values.begin(), values.size());
  // The bucket is found before the lock is taken: the bounds never change.
  const size_t bucket = std::ranges::lower_bound(bounds_, value) - bounds_.begin();
  std::lock_guard lock(mu_);
  auto it = series_.find(key);
  if (it == series_.end()) {
    it = series_.emplace(ToLabelValues(key), Series{std::vector<uint64_t>(bounds_.size() + 1), 0})
             .first;
  }
  ++it->second.counts[bucket];
  it->second.sum += value;
}

std::vector<std::pair<LabelValues, HistogramFamily::Series>> HistogramFamily::Snapshot() const {
  std::vector<std::pair<LabelValues, Series>> out;
  {
    std::lock_guard lock(mu_);
    out.assign(series_.begin(), series_.end());
  }
  std::ranges::sort(out, {}, &std::pair<LabelValues, Series>::first);
  return out;
}

}  // namespace qv::metrics
