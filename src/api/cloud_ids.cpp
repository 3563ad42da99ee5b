/*
 * Checks the length first and then compares the bytes with fixed ASCII ranges, so the locale
 * cannot change the answer.
 */
#include "api/cloud_ids.h"

#include <algorithm>

namespace qv::api {

bool IsCloudID(std::string_view id) {
  constexpr size_t kMaxLength = 64;
  if (id.empty() || id.size() > kMaxLength) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

}  // namespace qv::api
