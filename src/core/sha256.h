// SHA-256 digests as lower-case hex, the form the panel stores, publishes and compares.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace qv {

// A digest fed piece by piece, for data too large to hold at once (a download). Not
// thread-safe; one instance per digest.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Adds `bytes` to the digest.
  void Update(std::string_view bytes);
  // The lower-case hex of the digest of everything added; fails with "SHA-256 计算失败"
  // when the library could not compute it. Call once.
  [[nodiscard]] Result<std::string> HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
  bool ok_ = true;
};

// Lower-case hex of the SHA-256 digest of `data`; "" in the unlikely event that the
// library fails. Thread-safe.
std::string Sha256Hex(std::string_view data);

}  // namespace qv
