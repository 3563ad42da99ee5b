// Text helpers shared by every layer: trimming, ASCII case folding, URL query escaping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// `text` without the white space at both ends: ASCII white space and the Unicode space
// characters an input method may type (U+00A0, U+3000, U+2000–U+200A and the like).
std::string TrimSpace(std::string_view text);

// ASCII letters lowered; every other byte unchanged (UTF-8 stays valid).
std::string ToLower(std::string_view text);

// The Unicode code points of UTF-8 text: every byte that does not continue a character.
size_t CodePoints(std::string_view text);

// Equal when ASCII letters are compared without regard to case.
bool EqualFold(std::string_view a, std::string_view b);

// Form encoding of a URL query component: letters, digits and "-_.~" stay,
// space becomes "+", every other byte "%XX".
std::string QueryEscape(std::string_view text);

// What the operator reads when an answer from outside passed `limit_bytes`:
// "应答过大（超过 8 MiB 上限）" for whole mebibytes, else "应答过大（超过 <n> 字节上限）".
std::string AnswerTooLarge(std::uint64_t limit_bytes);

// `text` in double quotes for a log line: quotes, backslashes and control bytes escaped
// (\", \\, \xHH), so that no value can forge a line or a field of one.
std::string QuoteForLog(std::string_view text);

}  // namespace qv
