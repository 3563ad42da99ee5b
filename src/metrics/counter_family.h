// Counters of one metric, one per combination of label values ("route", "status", ...).
// Adding takes the family's own small lock for a map look-up; only the first use of a
// combination allocates. The caller keeps the label values to a bounded set (route
// patterns, not paths), since every combination stays for the life of the process.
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

class CounterFamily {
 public:
  CounterFamily() = default;
  CounterFamily(const CounterFamily&) = delete;
  CounterFamily& operator=(const CounterFamily&) = delete;

  // Adds `n` to the counter of `values` (in the family's label order). Thread-safe.
  void Add(std::initializer_list<std::string_view> values, uint64_t n = 1);
  // Every counter with its label values, ordered by them. Thread-safe.
  std::vector<std::pair<LabelValues, uint64_t>> Snapshot() const;

 private:
  mutable std::mutex mu_;  // guards counts_
  std::unordered_map<LabelValues, uint64_t, LabelValuesHash, LabelValuesEqual> counts_;
};

}  // namespace qv::metrics
