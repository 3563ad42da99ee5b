// The label values of one series as a hash map key, found without copying the values a
// request names: the families look series up on every request, and only a new series
// allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::metrics {

using LabelValues = std::vector<std::string>;

// Hashes LabelValues and spans of string_view alike.
struct LabelValuesHash {
  using is_transparent = void;
  template <class Values>
  size_t operator()(const Values& values) const {
    size_t hash = values.size();
    for (std::string_view v : values) {
      hash ^= std::hash<std::string_view>()(v) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
  }
};

// Compares LabelValues with LabelValues or spans of string_view, value by value.
struct LabelValuesEqual {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](std::string_view x, std::string_view y) { return x == y; });
  }
};

inline LabelValues ToLabelValues(std::span<const std::string_view> values) {
  return LabelValues(values.begin(), values.end());
}

}  // namespace qv::metrics
