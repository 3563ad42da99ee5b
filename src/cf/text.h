// Small text helpers of the Cloudflare client.
#pragma once

#include <string>
#include <string_view>

namespace qv::cf {

// `text` without surrounding ASCII white space.
std::string TrimSpace(std::string_view text);

// ASCII letters lowered; other bytes unchanged.
std::string AsciiLower(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Form encoding of a URL query component: letters, digits and "-_.~" stay,
// space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

}  // namespace qv::cf
