// Time-based one-time codes for the second factor: HMAC-SHA-1, six digits, 30-second
// steps, as authenticator apps compute them. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/timestamp.h"

namespace qv::auth {

inline constexpr int64_t kTotpStepSeconds = 30;
inline constexpr size_t kTotpSecretBytes = 20;

// The step that `now` falls in: whole 30-second periods since the Unix epoch.
int64_t TotpStep(SysSeconds now);
// The six-digit code (leading zeros kept) of the raw `key` for `step`.
std::string TotpCode(std::string_view key, int64_t step);
// The newest step a code is accepted for at `now`: one after the current one.
int64_t TotpNewestStep(SysSeconds now);
// The step in now-1 .. now+1 whose code equals `code`, trying the current step first and
// skipping steps at or before `last_used_step`; nullopt when none matches or `code` is
// not six digits. A `last_used_step` after TotpNewestStep(now) is stale (a code accepted
// while the clock ran ahead) and is ignored, so that the clock's return does not refuse
// every code until it catches up. The codes are compared in constant time.
std::optional<int64_t> MatchTotp(std::string_view key, std::string_view code, SysSeconds now,
                                 int64_t last_used_step);
// Whether `code`, which MatchTotp refused, is the code of a step in the same window that
// was already used (at or before a `last_used_step` that is not stale): the operator
// typed a code that worked a moment ago, and needs to wait for the next one.
bool TotpCodeSpent(std::string_view key, std::string_view code, SysSeconds now,
                   int64_t last_used_step);

// RFC 4648 Base32, upper case, no padding: the form authenticator apps read.
std::string Base32Encode(std::string_view bytes);
// Decodes upper- or lower-case Base32 without padding; nullopt on any other character.
std::optional<std::string> Base32Decode(std::string_view text);

// A new random secret of kTotpSecretBytes, Base32-encoded.
[[nodiscard]] Result<std::string> NewTotpSecret();
// The otpauth:// URI that enrols `secret` in an authenticator app, labelled
// "issuer:account".
std::string TotpURI(std::string_view issuer, std::string_view account, std::string_view secret);

}  // namespace qv::auth
