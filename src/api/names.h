// Hostname membership and generated names.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::api {

// Whether `hostname` is `domain` or lies below it (both compared in lower case).
bool BelongsTo(std::string_view hostname, std::string_view domain);
// `n` characters of lower-cased URL-safe Base64 of fresh random bytes.
[[nodiscard]] Result<std::string> randomSuffix(size_t n);

}  // namespace qv::api
