// API tokens as they travel: "qv_" and 43 characters of unpadded URL-safe Base64 (32
// random bytes). The prefix lets the operator, a log reader and secret scanners tell a
// Quorvane token from any other bearer secret; the panel keeps only its SHA-256 digest.
// A digest is enough: the secret is random and long, not a password a slow hash must
// protect against guessing.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::auth {

inline constexpr std::string_view kApiTokenPrefix = "qv_";

// A new token; fails only when the system gives no random bytes.
[[nodiscard]] Result<std::string> NewApiToken();
// True for 43 characters of unpadded URL-safe Base64: the form of the panel's random
// secrets (auth::RandomSecret), a session token's and a token's part after the prefix.
bool IsSecretForm(std::string_view text);
// True when `text` has the form of a token (prefix, length, alphabet); says nothing of
// whether one with that text exists.
bool IsApiTokenForm(std::string_view text);
// What the store keeps for `token`: its SHA-256 digest in hex.
std::string ApiTokenHash(std::string_view token);
// Whether `token` hashes to `stored_hash`, compared in constant time.
bool ApiTokenMatches(std::string_view stored_hash, std::string_view token);

}  // namespace qv::auth
