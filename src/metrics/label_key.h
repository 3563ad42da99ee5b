// The label values of one series as a map key, found without copying the values a request
// names: the families look series up on every request, and only a new series allocates.
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::metrics {

using LabelValues = std::vector<std::string>;

// Orders LabelValues among themselves and against spans of string_view, value by value.
struct LabelValuesLess {
  using is_transparent = void;
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

inline LabelValues ToLabelValues(std::span<const std::string_view> values) {
  return LabelValues(values.begin(), values.end());
}

}  // namespace qv::metrics
