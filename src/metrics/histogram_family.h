// Histograms of one metric, one per combination of label values, all with the same bucket
// bounds. Observing takes the family's own small lock for a map look-up and a few
// additions; only the first use of a combination allocates. As with CounterFamily, the
// caller keeps the label values to a bounded set.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/label_key.h"

namespace qv::metrics {

class HistogramFamily {
 public:
  struct Series {
    std::vector<uint64_t> counts;  // per bucket, not cumulative; the last one above all bounds
    double sum = 0;
  };

  // `bounds` are the buckets' upper bounds, ascending; "+Inf" is implied.
  explicit HistogramFamily(std::vector<double> bounds) : bounds_(std::move(bounds)) {}
  HistogramFamily(const HistogramFamily&) = delete;
  HistogramFamily& operator=(const HistogramFamily&) = delete;

  // Counts `value` in the first bucket whose bound is at least `value`. Thread-safe.
  void Observe(std::initializer_list<std::string_view> values, double value);
  const std::vector<double>& bounds() const { return bounds_; }
  // Every series with its label values, ordered by them. Thread-safe.
  std::vector<std::pair<LabelValues, Series>> Snapshot() const;

 private:
  const std::vector<double> bounds_;
  mutable std::mutex mu_;  // guards series_
  std::unordered_map<LabelValues, Series, LabelValuesHash, LabelValuesEqual> series_;
};

}  // namespace qv::metrics
