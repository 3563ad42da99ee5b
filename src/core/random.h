// Cryptographically secure random bytes and the Base64 forms the panel uses.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/sha256.h"  // Sha256Hex: tokens made here are stored as their digest

namespace qv {

// `n` bytes from the operating system's secure random source.
[[nodiscard]] Result<std::string> RandomBytes(size_t n);
// Unpadded URL-safe Base64 ("-" and "_", no "=").
std::string Base64UrlEncode(std::string_view bytes);

}  // namespace qv
