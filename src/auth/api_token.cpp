/*
 * Builds API tokens from the session code's random secret behind a fixed prefix, judges their form
 * by length and alphabet alone, and verifies them by hashing again.
 */
#include "auth/api_token.h"

#include <openssl/crypto.h>

#include "auth/session_manager.h"
#include "core/sha256.h"

namespace qv::auth {

namespace {

constexpr size_t kSecretLength = 43;  // 32 bytes in unpadded Base64

bool IsBase64UrlChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_';
}

}  // namespace

Result<std::string> NewApiToken() {
  auto secret = RandomSecret();
  if (!secret) return secret;
  return std::string(kApiTokenPrefix) + *secret;
}

bool IsSecretForm(std::string_view text) {
  if (text.size() != kSecretLength) return false;
  for (char c : text) {
    if (!IsBase64UrlChar(c)) return false;
  }
  return true;
}

bool IsApiTokenForm(std::string_view text) {
  // The prefix test runs first, so substr never starts past the end and cannot throw; a full token
  // has 3 + 43 = 46 characters.
  return text.starts_with(kApiTokenPrefix) && IsSecretForm(text.substr(kApiTokenPrefix.size()));
}

std::string ApiTokenHash(std::string_view token) { return Sha256Hex(token); }

bool ApiTokenMatches(std::string_view stored_hash, std::string_view token) {
  const std::string computed = ApiTokenHash(token);
  // Sizes are compared first because CRYPTO_memcmp reads computed.size() bytes from both sides.
  return stored_hash.size() == computed.size() &&
         CRYPTO_memcmp(stored_hash.data(), computed.data(), computed.size()) == 0;
}

}  // namespace qv::auth
