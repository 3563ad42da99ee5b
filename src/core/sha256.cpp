/*
 * Wraps OpenSSL's incremental digest so that errors surface once, at the end: ok_ keeps the first
 * failure of set-up or update, later updates are then skipped, and HexDigest reports it.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/messages.h"

namespace qv {

struct Sha256::Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // EVP_MD_CTX_free accepts null, so a failed allocation needs no special case.
  ~Context() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  ok_ = context_->ctx != nullptr && EVP_DigestInit_ex(context_->ctx, EVP_sha256(), nullptr) == 1;
}

Sha256::~Sha256() = default;

void Sha256::Update(std::string_view bytes) {
  ok_ = ok_ && EVP_DigestUpdate(context_->ctx, bytes.data(), bytes.size()) == 1;
}

Result<std::string> Sha256::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!ok_ || EVP_DigestFinal_ex(context_->ctx, digest, &len) != 1) {
    ok_ = false;
    return Fail(msg::kSha256Failed);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * len);
  for (unsigned i = 0; i < len; ++i) {
    // High half first, so the byte 0a becomes "0a" and keeps its leading zero.
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

std::string Sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.Update(data);
  return sha.HexDigest().value_or("");
}

}  // namespace qv
