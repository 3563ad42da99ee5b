// Operator passwords as bcrypt hashes (cost 10).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::auth {

inline constexpr size_t kMaxPasswordBytes = 72;  // bcrypt reads no further

// A new "$2b$10$…" hash of `password`. Passwords over 72 bytes are refused rather than
// silently cut.
[[nodiscard]] Result<std::string> HashPassword(std::string_view password);
// Whether `password` matches `hash` ("$2a$", "$2b$" and "$2y$" forms). A malformed hash
// is a mismatch. The comparison takes the same time wherever the texts differ.
bool CheckPassword(std::string_view hash, std::string_view password);
// Does the work of one CheckPassword against a hash that matches nothing, so that a
// login for a name that does not exist takes as long as one with a wrong password.
void SpendPasswordCheck(std::string_view password);

}  // namespace qv::auth
