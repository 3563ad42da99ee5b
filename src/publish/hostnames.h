// Hostnames: the form an operator's input is checked into, hostnames against bound
// domains, and the random names the panel gives what it creates.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/records.h"

namespace qv::publish {

// The one form a hostname is kept and compared in: trimmed and lower-cased.
std::string NormaliseHostname(std::string_view hostname);
// The hostname an operator typed, in the one form it is kept and sent to Cloudflare:
// trimmed, lower-cased, a trailing dot dropped, an internationalised name in its punycode
// form ("bücher.example" -> "xn--bcher-kva.example"). Refused, with the operator's text,
// unless it is dot-separated labels of 1-63 lower-case letters, digits and hyphens, none
// beginning or ending with a hyphen, at most 253 characters in all, the last label not
// all digits (an IP address is no hostname).
[[nodiscard]] Result<std::string> CheckHostname(std::string_view input);
// The hostname in what an operator pasted where a name is asked for: a URL
// ("https://user@www.example.com:8443/a?b"), a hostname or a wildcard name
// ("*.example.com"), checked by CheckHostname. Refused with "无法从“…”中识别出域名…"
// when no hostname can be read from it.
[[nodiscard]] Result<std::string> HostnameFromPasted(std::string_view input);
// Whether `hostname` is `domain` or lies below it (both compared in lower case).
bool BelongsTo(std::string_view hostname, std::string_view domain);
// The bound domain with the longest name that `hostname` belongs to; the first of the
// list (newest first) among equals. nullptr when none matches.
const store::Domain* LongestBoundDomain(const std::vector<store::Domain>& domains,
                                        std::string_view hostname);
// The bound domain a mapping is published under: the one its domain_id names, else the
// longest bound name its hostname belongs to. nullptr when neither is bound, which makes
// the mapping an orphan: its domain was unbound after it was published.
const store::Domain* DomainOfMapping(const store::Mapping& m,
                                     const std::vector<store::Domain>& domains);
// `n` characters of lower-cased URL-safe Base64 of fresh random bytes.
[[nodiscard]] Result<std::string> RandomSuffix(size_t n);

}  // namespace qv::publish
