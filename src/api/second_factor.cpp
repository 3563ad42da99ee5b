#include "api/second_factor.h"

#include <algorithm>
#include <cctype>

#include "auth/password.h"
#include "auth/totp.h"
#include "core/random.h"
#include "store/store.h"

namespace qv::api {

namespace {

constexpr int kRecoveryCodeCount = 8;
constexpr size_t kRecoveryCodeChars = 8;
// Lower-case Base32: no 0/1 to mistake for o/l, and 32 letters make 40 random bits per code.
constexpr char kRecoveryAlphabet[] = "abcdefghijklmnopqrstuvwxyz234567";

// The canonical "xxxx-xxxx" form of what an operator typed (any case, with or without the
// dash, spaces around); nullopt when it cannot be a recovery code.
std::optional<std::string> CanonicalRecoveryCode(std::string_view typed) {
  std::string chars;
  for (char c : typed) {
    if (c == '-' || c == ' ') continue;
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (std::char_traits<char>::find(kRecoveryAlphabet, 32, lower) == nullptr) return std::nullopt;
    chars += lower;
  }
  if (chars.size() != kRecoveryCodeChars) return std::nullopt;
  return chars.substr(0, 4) + "-" + chars.substr(4);
}

bool IsSixDigits(std::string_view code) {
  return code.size() == 6 && std::ranges::all_of(code, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<SecondFactor::Verdict> SecondFactor::Check(const store::TotpRecord& totp,
                                                  std::string_view code) {
  if (IsSixDigits(code)) {
    auto key = auth::Base32Decode(totp.secret);
    if (!key) return Fail("stored second-factor secret is not Base32");
    const SysSeconds now = clock_();
    auto step = auth::MatchTotp(*key, code, now, totp.last_step);
    if (!step) {
      return auth::TotpCodeSpent(*key, code, now, totp.last_step) ? Verdict::kSpent
                                                                 : Verdict::kWrong;
    }
    // The step is claimed in the store: of two requests with one code only one passes.
    auto used = store_.UseTotpStep(totp.user_id, *step, auth::TotpNewestStep(now));
    if (!used && !used.error().Is(ErrorKind::kNotFound)) return std::unexpected(used.error());
    return used ? Verdict::kPassed : Verdict::kSpent;
  }
  auto canonical = CanonicalRecoveryCode(code);
  if (!canonical) return Verdict::kWrong;
  auto stored = store_.ListRecoveryCodes(totp.user_id);
  if (!stored) return std::unexpected(stored.error());
  for (const store::RecoveryCode& candidate : *stored) {
    if (!auth::CheckPassword(candidate.hash, *canonical)) continue;
    auto used = store_.UseRecoveryCode(candidate.id);
    if (!used && !used.error().Is(ErrorKind::kNotFound)) return std::unexpected(used.error());
    return used ? Verdict::kPassed : Verdict::kSpent;
  }
  return Verdict::kWrong;
}

Result<SecondFactor::AtLogin> SecondFactor::CheckAtLogin(int64_t user_id, std::string_view code) {
  auto totp = store_.GetTotp(user_id);
  if (!totp) {
    if (totp.error().Is(ErrorKind::kNotFound)) return AtLogin::kPassed;
    return std::unexpected(totp.error());
  }
  // A pending enrolment does not guard logins until its first code confirms it.
  if (!totp->enabled) return AtLogin::kPassed;
  if (code.empty()) return AtLogin::kMissing;
  auto checked = Check(*totp, code);
  if (!checked) return std::unexpected(checked.error());
  switch (*checked) {
    case Verdict::kPassed:
      return AtLogin::kPassed;
    case Verdict::kSpent:
      return AtLogin::kSpent;
    case Verdict::kWrong:
      break;
  }
  return AtLogin::kWrong;
}

Result<SecondFactor::RecoveryCodeSet> SecondFactor::NewRecoveryCodes() {
  RecoveryCodeSet set;
  for (int i = 0; i < kRecoveryCodeCount; ++i) {
    auto bytes = RandomBytes(kRecoveryCodeChars);
    if (!bytes) return std::unexpected(bytes.error());
    std::string chars;
    for (unsigned char b : *bytes) chars += kRecoveryAlphabet[b & 31];
    std::string code = chars.substr(0, 4) + "-" + chars.substr(4);
    // bcrypt rather than a fast digest: 40 bits would not survive an offline search of a
    // copied database, and a recovery code is checked too rarely for the cost to matter.
    auto hash = auth::HashPassword(code);
    if (!hash) return std::unexpected(hash.error());
    set.codes.push_back(std::move(code));
    set.hashes.push_back(std::move(*hash));
  }
  return set;
}

}  // namespace qv::api
