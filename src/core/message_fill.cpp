#include "core/message_fill.h"

namespace qv {

std::string FillMessage(std::string_view text, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(text.size() + 32);
  const std::string_view* next = args.begin();
  for (size_t i = 0; i < text.size(); ++i) {
    if (next != args.end() && text.compare(i, 2, "{}") == 0) {
      out += *next++;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace qv
