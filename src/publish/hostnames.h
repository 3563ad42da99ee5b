// Hostnames against bound domains, and the random names the panel gives what it creates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/records.h"

namespace qv::publish {

// The one form a hostname is kept and compared in: trimmed and lower-cased.
std::string NormaliseHostname(std::string_view hostname);
// Whether `hostname` is `domain` or lies below it (both compared in lower case).
bool BelongsTo(std::string_view hostname, std::string_view domain);
// The bound domain with the longest name that `hostname` belongs to; the first of the
// list (newest first) among equals. nullptr when none matches.
const store::Domain* LongestBoundDomain(const std::vector<store::Domain>& domains,
                                        std::string_view hostname);
// `n` characters of lower-cased URL-safe Base64 of fresh random bytes.
[[nodiscard]] Result<std::string> RandomSuffix(size_t n);

}  // namespace qv::publish
