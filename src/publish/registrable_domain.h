// The domain a hostname is registered under, by the public suffix list: what an operator
// binds as a zone when they paste "https://www.example.co.uk/".
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::publish {

// The registrable domain of `hostname` (in the form CheckHostname gives): the public
// suffix it ends in, by the list's ICANN section, and one label more ("www.example.co.uk"
// -> "example.co.uk"). A name the list does not know ends in a one-label suffix. Suffixes
// that companies list for their customers' names (the list's private section, such as
// "github.io") are not taken: Cloudflare zones are registered domains. A name that is
// itself a public suffix ("co.uk") is refused with the operator's text. Reads Debian's
// list (publicsuffix), or libpsl's built-in copy when that is missing or older.
// Thread-safe.
[[nodiscard]] Result<std::string> RegistrableDomain(std::string_view hostname);

}  // namespace qv::publish
