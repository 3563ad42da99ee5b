#include "core/text.h"

#include <fmt/core.h>

#include "core/messages.h"

namespace qv {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The length of the white-space character (ASCII or Unicode) that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // U+0085 and U+00A0, the white-space characters that take two bytes in UTF-8.
  if (c == 0xC2 && s.size() >= 2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if ((c & 0xF0) != 0xE0 || s.size() < 3) return 0;
  // Joins the payload bits of a three-byte character: E3 80 80 gives 3 << 12, which is 0x3000, the
  // ideographic space.
  unsigned code = (c & 0x0Fu) << 12 | (static_cast<unsigned char>(s[1]) & 0x3Fu) << 6 |
                  (static_cast<unsigned char>(s[2]) & 0x3Fu);
  bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
               code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// The length of the white-space character that `s` ends with, or 0.
size_t TrailingSpace(std::string_view s) {
  // Tries the last one, two, then three bytes and accepts only a character that fills the whole
  // suffix. For a text ending in C2 A0, the byte A0 alone gives 0 and the pair gives 2.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

bool IsQuerySafe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string TrimSpace(std::string_view text) {
  while (size_t n = LeadingSpace(text)) text.remove_prefix(n);
  while (size_t n = TrailingSpace(text)) text.remove_suffix(n);
  return std::string(text);
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

// Bytes outside A to Z must match exactly, so accented letters that differ in case are unequal.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The unsigned copy keeps the table index in range for bytes above 7F, where char may be
    // negative: C3 becomes "%C3".
    auto byte = static_cast<unsigned char>(c);
    if (IsQuerySafe(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace qv

namespace qv {

std::string AnswerTooLarge(std::uint64_t limit_bytes) {
  constexpr std::uint64_t kMiB = 1 << 20;
  // Only whole multiples are shown in MiB: 8388608 becomes 8, while 1500000 is reported in bytes.
  if (limit_bytes >= kMiB && limit_bytes % kMiB == 0) {
    return fmt::format(msg::kAnswerTooLargeMib, limit_bytes / kMiB);
  }
  return fmt::format(msg::kAnswerTooLargeBytes, limit_bytes);
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

std::string QuoteForLog(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      // A newline becomes \x0a, so the quoted text stays on one log line; bytes from 80 up pass
      // unchanged, which keeps UTF-8 readable.
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace qv
