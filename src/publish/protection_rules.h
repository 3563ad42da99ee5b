// Who may pass the login in front of a hostname, as the operator gives it and as it is
// kept and sent to Cloudflare Access.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace qv::publish {

// At most this many addresses and domains together: a policy is for a team, and a longer
// list belongs in an Access group of its own.
inline constexpr size_t kMaxProtectionRules = 50;
inline constexpr std::string_view kDefaultSessionDuration = "24h";

struct ProtectionRules {
  std::vector<std::string> emails;   // "alice@example.com"
  std::vector<std::string> domains;  // "example.com": every address of that domain
  std::string session_duration;      // "24h", "1h30m"
  bool operator==(const ProtectionRules&) const = default;
};

// The rules in their kept form, or a refusal (kInvalid) naming the first bad entry:
//   - addresses: trimmed, lower-cased, a local part of 1-64 of the characters mail allows
//     (no leading, trailing or doubled dot) and a domain as below;
//   - domains: trimmed, lower-cased, a leading "@" dropped, a hostname of at least two
//     labels in its punycode form (CheckHostname);
//   - duplicates dropped, first place kept; at least one entry, at most kMaxProtectionRules;
//   - the session length: empty for kDefaultSessionDuration, else hours and/or minutes
//     ("15m", "6h", "1h30m") from 15 minutes to 720 hours, written back shortest
//     ("90m" -> "1h30m", "60m" -> "1h").
[[nodiscard]] Result<ProtectionRules> CheckProtectionRules(const ProtectionRules& input);

// One mail address in its kept form (as for the addresses above), or the refusal naming it.
[[nodiscard]] Result<std::string> CheckEmail(std::string_view raw);

// The session length in its kept form, or the refusal above.
[[nodiscard]] Result<std::string> CheckSessionDuration(std::string_view input);

}  // namespace qv::publish
