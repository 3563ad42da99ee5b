/*
 * Brings typed or pasted text into one comparable hostname form and matches such names against
 * bound domains. HostnameFromPasted cuts a URL down to its host and hands that to CheckHostname,
 * which normalises it, converts non-ASCII names to punycode and only then tests the label rules.
 * The domain searches rest on BelongsTo and return pointers into the caller's vector, valid only
 * while that vector is unchanged.
 */
#include "publish/hostnames.h"

#include <fmt/core.h>
#include <idn2.h>

#include <algorithm>
#include <memory>

#include "core/messages.h"
#include "core/random.h"
#include "core/text.h"

namespace qv::publish {

namespace {

constexpr size_t kMaxHostnameLength = 253;
constexpr size_t kMaxLabelLength = 63;

bool IsAsciiText(std::string_view text) {
  // Without the cast, a signed char of 0x80 or above would be negative and count as ASCII.
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool IsLabelCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether `label` is 1-63 of [a-z0-9-], neither beginning nor ending with a hyphen.
bool IsLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelLength && label.front() != '-' &&
         label.back() != '-' && std::ranges::all_of(label, IsLabelCharacter);
}

// Whether the lower-case ASCII `name` keeps every rule CheckHostname names.
bool IsHostname(std::string_view name) {
  if (name.empty() || name.size() > kMaxHostnameLength) return false;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    // An empty label fails here, which is how a leading, doubled or trailing dot is refused.
    if (!IsLabel(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return !std::ranges::all_of(last, IsDigit);
}

// The punycode form of a name with non-ASCII letters, by the lookup rules of IDNA2008
// with the Unicode mapping (UTS #46, non-transitional), which also lower-cases it.
Result<std::string> ToPunycode(const std::string& name) {
  uint8_t* out = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const uint8_t*>(name.c_str()), &out,
                                IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before the result is looked at, so the library's buffer is freed on the error
  // path too.
  std::unique_ptr<uint8_t, void (*)(void*)> owned(out, idn2_free);
  if (rc != IDN2_OK || out == nullptr) {
    return Invalid(fmt::format(msg::kHostnameIdnInvalid, name));
  }
  return std::string(reinterpret_cast<const char*>(out));
}

}  // namespace

std::string NormaliseHostname(std::string_view hostname) { return ToLower(TrimSpace(hostname)); }

Result<std::string> CheckHostname(std::string_view input) {
  std::string name = NormaliseHostname(input);
  // Drops one dot only: "example.com.." still ends in an empty label and is refused.
  if (name.ends_with('.')) name.pop_back();
  if (!IsAsciiText(name)) {
    // Converted before IsHostname runs, because the length limits apply to the punycode form.
    auto converted = ToPunycode(name);
    if (!converted) return converted;
    name = std::move(*converted);
  }
  if (!IsHostname(name)) return Invalid(fmt::format(msg::kHostnameInvalid, TrimSpace(input)));
  return name;
}

Result<std::string> HostnameFromPasted(std::string_view input) {
  const std::string trimmed = TrimSpace(input);
  std::string_view rest = trimmed;
  if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) {
    rest.remove_prefix(scheme + 3);
  }
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  // An IPv6 address names no domain; a port is not part of the name.
  if (!rest.starts_with('[')) rest = rest.substr(0, rest.find(':'));
  if (rest.starts_with("*.")) rest.remove_prefix(2);
  auto host = CheckHostname(rest);
  // Replaces CheckHostname's error, which would quote only the part cut out above.
  if (!host) return Invalid(fmt::format(msg::kDomainLookupInvalid, trimmed));
  return host;
}

bool BelongsTo(std::string_view hostname, std::string_view domain) {
  std::string h = ToLower(hostname), d = ToLower(domain);
  // The character before the suffix must be a dot: "notexample.com" ends with "example.com" but
  // does not belong to it. The size test keeps the subtractions from wrapping.
  return h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                    h[h.size() - d.size() - 1] == '.');
}

Result<std::string> RandomSuffix(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return std::unexpected(bytes.error());
  // Base64 is longer than its input, so `n` bytes leave enough to cut from: 6 bytes give 8
  // characters, of which 6 are kept.
  return ToLower(Base64UrlEncode(*bytes).substr(0, n));
}

const store::Domain* LongestBoundDomain(const std::vector<store::Domain>& domains,
                                        std::string_view hostname) {
  const store::Domain* best = nullptr;
  for (const auto& d : domains) {
    if (BelongsTo(hostname, d.name) && (best == nullptr || d.name.size() > best->name.size())) {
      best = &d;
    }
  }
  return best;
}

const store::Domain* DomainOfMapping(const store::Mapping& m,
                                     const std::vector<store::Domain>& domains) {
  for (const auto& d : domains) {
    // An id of 0 stands for no recorded domain and goes straight to the search by name.
    if (m.domain_id != 0 && d.id == m.domain_id) return &d;
  }
  return LongestBoundDomain(domains, m.hostname);
}

}  // namespace qv::publish
