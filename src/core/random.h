// Cryptographically secure random bytes and the Base64 forms the panel uses.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// `n` bytes from the operating system's secure random source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// Unpadded URL-safe Base64 ("-" and "_", no "=").
std::string Base64UrlEncode(std::string_view bytes);
// Lower-case hex of the SHA-256 digest of `data`.
std::string Sha256Hex(std::string_view data);

}  // namespace qv
