// Checks the key order of an answer as it was written, which parsing into `json` hides.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qv::testing {

// True when every object in `value`, at any depth, has its keys in ascending byte order:
// the rule for objects built for one answer (records keep their declaration order, so
// check only answers that hold no record).
inline bool KeysInByteOrder(const nlohmann::ordered_json& value) {
  if (value.is_array()) {
    for (const auto& item : value) {
      if (!KeysInByteOrder(item)) return false;
    }
  }
  if (!value.is_object()) return true;
  bool first = true;
  std::string previous;
  for (const auto& [key, item] : value.items()) {
    if (!first && !(previous < key)) return false;
    if (!KeysInByteOrder(item)) return false;
    previous = key;
    first = false;
  }
  return true;
}

// The same for the text of an answer body; false when it is not JSON.
inline bool BodyKeysInByteOrder(std::string_view body) {
  auto value = nlohmann::ordered_json::parse(body, nullptr, false);
  return !value.is_discarded() && KeysInByteOrder(value);
}

}  // namespace qv::testing
