/*
 * Dumps a JSON value to compact text and then escapes it in one pass over the bytes, so both
 * overloads give the same text form.
 */
#include "core/json.h"

namespace qv {

std::string EscapeJsonForHtml(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 16);
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xA8' || in[i + 2] == '\xA9')) {
      // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; two bytes are skipped here and the loop's own
      // step skips the third.
      out += in[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string EncodeJson(const Json& value) {
  return EscapeJsonForHtml(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string EncodeJson(const OrderedJson& value) {
  return EscapeJsonForHtml(value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

}  // namespace qv
