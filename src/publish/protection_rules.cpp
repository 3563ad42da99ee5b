/*
 * Brings an operator's login rules into their kept form or refuses them at the first bad entry.
 * CheckProtectionRules fills a fresh result: addresses and domains pass their own checks, are
 * compared for duplicates in normalised form and then counted, and the session length comes last.
 * Domain parts go through CheckHostname, with a dot demanded on top. Refusals of an entry quote
 * the operator's text trimmed but otherwise as typed.
 */
#include "publish/protection_rules.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>

#include "core/messages.h"
#include "core/text.h"
#include "publish/hostnames.h"

namespace qv::publish {

namespace {

constexpr int64_t kShortestSessionMinutes = 15;
constexpr int64_t kLongestSessionMinutes = 720 * 60;

// Has no upper-case letters because CheckEmail lower-cases first. The dot is allowed here; where
// it may stand is decided in PlausibleLocalPart.
bool LocalPartChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~.").find(c) != std::string_view::npos;
}

bool PlausibleLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) {
    return false;
  }
  return std::ranges::all_of(local, LocalPartChar);
}

// A mail domain in its kept form; nullopt when it is none.
std::optional<std::string> MailDomain(std::string_view input) {
  // CheckHostname alone would take a single label such as "localhost".
  if (input.find('.') == std::string_view::npos) return std::nullopt;
  auto checked = CheckHostname(input);
  if (!checked) return std::nullopt;
  return *checked;
}

}  // namespace

Result<std::string> CheckEmail(std::string_view raw) {
  const std::string text = ToLower(TrimSpace(raw));
  // Splits at the last "@"; an earlier one falls into the local part, where LocalPartChar refuses
  // it.
  const size_t at = text.rfind('@');
  if (at == std::string::npos || !PlausibleLocalPart(std::string_view(text).substr(0, at))) {
    return Invalid(fmt::format(msg::kProtectionBadEmail, TrimSpace(raw)));
  }
  auto domain = MailDomain(std::string_view(text).substr(at + 1));
  if (!domain) return Invalid(fmt::format(msg::kProtectionBadEmail, TrimSpace(raw)));
  // The first part keeps its "@"; the domain is the converted one, so an internationalised domain
  // is stored in punycode.
  return text.substr(0, at + 1) + *domain;
}

namespace {

Result<std::string> CheckMailDomain(std::string_view raw) {
  std::string text = ToLower(TrimSpace(raw));
  if (text.starts_with('@')) text.erase(0, 1);
  // An "@" still present means an address was entered as a domain. It is refused rather than cut
  // to its domain, which would admit everybody there.
  auto domain = text.find('@') == std::string::npos ? MailDomain(text) : std::nullopt;
  if (!domain) return Invalid(fmt::format(msg::kProtectionBadDomain, TrimSpace(raw)));
  return *domain;
}

// Reads "<digits><unit>" from the front of `text`; false when it is not there.
bool TakeAmount(std::string_view& text, char unit, int64_t& out) {
  const size_t end = text.find(unit);
  // At most six characters may precede the unit, which keeps the later hours * 60 far from
  // overflow; a bare "h" is refused.
  if (end == std::string_view::npos || end == 0 || end > 6) return false;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + end, out);
  // Parsing must stop exactly at the unit, so "1x5h" fails although it begins with a number.
  if (ec != std::errc() || ptr != text.data() + end) return false;
  text.remove_prefix(end + 1);
  return true;
}

void AddUnique(std::vector<std::string>& list, std::string value) {
  if (std::ranges::find(list, value) == list.end()) list.push_back(std::move(value));
}

}  // namespace

Result<std::string> CheckSessionDuration(std::string_view input) {
  const std::string text = ToLower(TrimSpace(input));
  if (text.empty()) return std::string(kDefaultSessionDuration);
  std::string_view rest = text;
  int64_t hours = 0, minutes = 0;
  const bool has_hours = rest.find('h') != std::string_view::npos;
  // Hours are optional but must come first. "1h30m" gives 1, leaves "30m", gives 30 and leaves
  // nothing: 90 minutes in total. "30m1h" fails because "30m1" is no number, and "24" because it
  // has no unit.
  const bool read = (!has_hours || TakeAmount(rest, 'h', hours)) &&
                    (rest.empty() || TakeAmount(rest, 'm', minutes)) && rest.empty();
  const int64_t total = hours * 60 + minutes;
  if (!read || total < kShortestSessionMinutes || total > kLongestSessionMinutes) {
    return Invalid(fmt::format(msg::kProtectionBadSession, TrimSpace(input)));
  }
  hours = total / 60;
  minutes = total % 60;
  if (minutes == 0) return fmt::format("{}h", hours);
  if (hours == 0) return fmt::format("{}m", minutes);
  return fmt::format("{}h{}m", hours, minutes);
}

Result<ProtectionRules> CheckProtectionRules(const ProtectionRules& input) {
  ProtectionRules out;
  for (const auto& raw : input.emails) {
    // Blank entries are skipped, not refused, so a list of blanks ends up as the empty list
    // refused below.
    if (TrimSpace(raw).empty()) continue;
    auto email = CheckEmail(raw);
    if (!email) return std::unexpected(email.error());
    AddUnique(out.emails, std::move(*email));
  }
  for (const auto& raw : input.domains) {
    if (TrimSpace(raw).empty()) continue;
    auto domain = CheckMailDomain(raw);
    if (!domain) return std::unexpected(domain.error());
    AddUnique(out.domains, std::move(*domain));
  }
  // Counted after blanks and duplicates are gone: 60 entries with 15 repeats count as 45 and pass.
  const size_t count = out.emails.size() + out.domains.size();
  if (count == 0) return Invalid(msg::kProtectionRulesRequired);
  if (count > kMaxProtectionRules) {
    return Invalid(fmt::format(msg::kProtectionTooManyRules, kMaxProtectionRules));
  }
  auto session = CheckSessionDuration(input.session_duration);
  if (!session) return std::unexpected(session.error());
  out.session_duration = std::move(*session);
  return out;
}

}  // namespace qv::publish
