/*
 * Generates and verifies time-based one-time codes, and handles the Base32 secrets and the URI
 * that carry them to an authenticator. The clock becomes a step number, and the step is signed
 * with the key to give six digits. Matching and the spent-code test walk the same three steps
 * around now and split them at last_used_step. Nothing is stored here, so the caller has to keep
 * the step a match returns and pass it in next time.
 */
#include "auth/totp.h"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cctype>
#include <string>

#include "core/random.h"

namespace qv::auth {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr uint32_t kCodeModulus = 1000000;

// Percent-encodes everything but unreserved characters, for a URI label or query value.
std::string PercentEncode(std::string_view text) {
  std::string out;
  // Read as unsigned char because std::isalnum is undefined for negative values; it also keeps
  // each escape at two digits, as in %E4.
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

int64_t TotpStep(SysSeconds now) {
  // With a step of S seconds, second -1 gives -((1 + S - 1) / S) = -1, and second -S - 1 gives -2.
  const int64_t seconds = now.time_since_epoch().count();
  // Floor division, so that instants before the epoch do not share step 0.
  return seconds >= 0 ? seconds / kTotpStepSeconds
                      : -((-seconds + kTotpStepSeconds - 1) / kTotpStepSeconds);
}

// One step ahead of the clock, the latest that MatchTotp accepts.
int64_t TotpNewestStep(SysSeconds now) { return TotpStep(now) + 1; }

std::string TotpCode(std::string_view key, int64_t step) {
  std::array<unsigned char, 8> counter{};
  auto value = static_cast<uint64_t>(step);
  // Writes the counter big-endian, as HOTP requires: step 1 becomes seven zero bytes and then 01.
  for (int i = 7; i >= 0; --i, value >>= 8) counter[i] = static_cast<unsigned char>(value);
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), counter.data(), counter.size(),
       mac.data(), &mac_len);
  // Dynamic truncation: four bytes at the offset named by the low nibble of the last byte.
  const unsigned offset = mac[mac_len - 1] & 0x0f;
  // The offset is at most 15, so the last byte read is 18, inside SHA-1's 20. Masking with 0x7f
  // drops the sign bit and leaves a 31-bit number.
  const uint32_t binary = (static_cast<uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<uint32_t>(mac[offset + 2]) << 8) |
                          static_cast<uint32_t>(mac[offset + 3]);
  // Zero padding keeps six digits: 1000042 leaves 42, shown as "000042".
  return fmt::format("{:06d}", binary % kCodeModulus);
}

std::optional<int64_t> MatchTotp(std::string_view key, std::string_view code, SysSeconds now,
                                 int64_t last_used_step) {
  // The comparison below reads six bytes of the code, so the length has to be settled first.
  if (code.size() != 6) return std::nullopt;
  for (char c : code) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const int64_t current = TotpStep(now);
  // A recorded step beyond the newest one, as after the clock was set back, would block all three
  // candidates, so it is treated as 0.
  if (last_used_step > TotpNewestStep(now)) last_used_step = 0;
  for (int64_t step : {current, current - 1, current + 1}) {
    // With current and last_used_step both 100, steps 100 and 99 are skipped and only a code for
    // 101 can match.
    if (step <= last_used_step) continue;
    const std::string expected = TotpCode(key, step);
    if (CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0) return step;
  }
  return std::nullopt;
}

// Tests just the steps MatchTotp skips as used, so a true result tells a repeated code from a
// wrong one. A last_used_step beyond the newest gives false, in line with MatchTotp disregarding
// it.
bool TotpCodeSpent(std::string_view key, std::string_view code, SysSeconds now,
                   int64_t last_used_step) {
  if (code.size() != 6 || last_used_step > TotpNewestStep(now)) return false;
  const int64_t current = TotpStep(now);
  for (int64_t step : {current, current - 1, current + 1}) {
    if (step > last_used_step) continue;
    const std::string expected = TotpCode(key, step);
    if (CRYPTO_memcmp(expected.data(), code.data(), expected.size()) == 0) return true;
  }
  return false;
}

std::string Base32Encode(std::string_view bytes) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    // Old bits shift out of the top of the unsigned buffer harmlessly, since only the lowest
    // `bits` bits are still pending.
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 5) {
      out += kBase32Alphabet[(buffer >> (bits - 5)) & 0x1f];
      bits -= 5;
    }
  }
  // Fills the last group with zero bits and adds no '='. The byte 0x66 gives 01100 (M), then 110
  // widened to 11000 (Y): "MY".
  if (bits > 0) out += kBase32Alphabet[(buffer << (5 - bits)) & 0x1f];
  return out;
}

std::optional<std::string> Base32Decode(std::string_view text) {
  std::string out;
  uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    // The length of 32 leaves out the terminating NUL, so a NUL in the text is refused, as are '='
    // and spaces.
    const char* at = std::char_traits<char>::find(kBase32Alphabet, 32, upper);
    if (at == nullptr) return std::nullopt;
    buffer = (buffer << 5) | static_cast<uint32_t>(at - kBase32Alphabet);
    bits += 5;
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Fewer than eight leftover bits are dropped: "MY" carries ten bits and yields one byte. Empty
  // text gives an empty string, not nullopt.
  return out;
}

Result<std::string> NewTotpSecret() {
  auto bytes = RandomBytes(kTotpSecretBytes);
  if (!bytes) return std::unexpected(bytes.error());
  return Base32Encode(*bytes);
}

// The secret goes in unescaped, which holds for Base32 text. A colon inside a name becomes %3A, so
// the literal one stays the only separator in the label.
std::string TotpURI(std::string_view issuer, std::string_view account, std::string_view secret) {
  return fmt::format("otpauth://totp/{}:{}?secret={}&issuer={}&algorithm=SHA1&digits=6&period={}",
                     PercentEncode(issuer), PercentEncode(account), secret, PercentEncode(issuer),
                     kTotpStepSeconds);
}

}  // namespace qv::auth
