// Fills a catalogue text's "{}" places, for code that words a message without the
// formatting library; the result is what fmt::format makes of the same text.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace qv {

// `text` with each "{}" replaced by the next of `args`; places beyond the last argument
// stay as they are.
std::string FillMessage(std::string_view text, std::initializer_list<std::string_view> args);

}  // namespace qv
