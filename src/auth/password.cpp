/*
 * Hashes and checks operator passwords with libcrypt's bcrypt. Hashing turns fresh random bytes
 * into a setting string and runs crypt_rn with it; checking runs crypt_rn again with the stored
 * hash as the setting and compares the results. Both refuse the same overlong or NUL-holding
 * passwords before any slow work.
 */
#include "auth/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cstring>
#include <memory>

#include "core/random.h"

namespace qv::auth {

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (password.find('\0') != std::string_view::npos) return Fail("bcrypt: password contains NUL");
  auto salt_bytes = RandomBytes(16);
  if (!salt_bytes) return std::unexpected(salt_bytes.error());
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2b$", 10, salt_bytes->data(), int(salt_bytes->size()), setting,
                       sizeof setting) == nullptr) {
    return Fail("bcrypt: cannot make a salt");
  }
  // crypt_data takes tens of kilobytes, so it lives on the heap rather than on a thread's stack.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  // libcrypt reports failure as null or as a string starting with '*', which must never be stored
  // as a hash.
  if (hash == nullptr || hash[0] == '*') return Fail("bcrypt: hashing failed");
  return std::string(hash);
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (hash.size() < 60 || hash[0] != '$' || hash[1] != '2' ||
      (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') || hash[3] != '$') {
    return false;
  }
  // Longer passwords can never have been hashed, and a NUL would cut the C string.
  if (password.size() > kMaxPasswordBytes || password.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  // The stored hash begins with its version, cost and salt, so it serves as the setting itself.
  const char* computed = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (computed == nullptr || computed[0] == '*') return false;
  size_t len = std::strlen(computed);
  return len == hash.size() && CRYPTO_memcmp(computed, hash.data(), len) == 0;
}

// The constant must stay a well-formed 60-character hash, or CheckPassword would return before the
// slow hashing.
void SpendPasswordCheck(std::string_view password) {
  // Cost 10 like every hash this panel makes; the password behind it is not used anywhere.
  static constexpr char kUnusedHash[] =
      "$2b$10$bvIhN3QOgu3WH9VdOURPmuDEytT1OUgtbI.XDZDg.qry3aKyCmp0C";
  (void)CheckPassword(kUnusedHash, password);
}

}  // namespace qv::auth
