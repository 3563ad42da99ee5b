/*
 * Builds JSON text by appending to one string, with two flags instead of a stack of open
 * containers to decide where commas go. Keys and string values share one escaper, which copies
 * runs of plain bytes whole and hands malformed UTF-8 to EncodeJson. The caller keeps Begin and
 * End calls balanced and follows each key with one value.
 */
#include "core/json_writer.h"

#include "core/json.h"

namespace qv {

namespace {

bool Continuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Well-formed UTF-8 as the JSON library accepts it: no overlong forms, no surrogates,
// nothing above U+10FFFF.
bool WellFormedUtf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Some lead bytes narrow the range of the second byte: E0 80 80 would be an overlong form, ED
    // A0 80 the surrogate U+D800, and F4 90 80 80 the value U+110000.
    size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The length test must come first: it keeps the reads of the second byte and those in the loop
    // below inside the text.
    if (i + len > n || p[i + 1] < lo || p[i + 1] > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if (!Continuation(p[i + k])) return false;
    }
    i += len;
  }
  return true;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  if (!WellFormedUtf8(s)) {
    // Rare: let the library place its replacement characters exactly as it always has.
    out += EncodeJson(Json(std::string(s)));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* escape = nullptr;
    char unicode[7];
    switch (c) {
      case '"':
        escape = "\\\"";
        break;
      case '\\':
        escape = "\\\\";
        break;
      case '\b':
        escape = "\\b";
        break;
      case '\f':
        escape = "\\f";
        break;
      case '\n':
        escape = "\\n";
        break;
      case '\r':
        escape = "\\r";
        break;
      case '\t':
        escape = "\\t";
        break;
      case '<':
        escape = "\\u003c";
        break;
      case '>':
        escape = "\\u003e";
        break;
      case '&':
        escape = "\\u0026";
        break;
      default:
        if (c < 0x20) {
          unicode[0] = '\\', unicode[1] = 'u', unicode[2] = '0', unicode[3] = '0';
          unicode[4] = kHex[c >> 4], unicode[5] = kHex[c & 15], unicode[6] = '\0';
          escape = unicode;
        } else if (c == 0xE2 && i + 2 < s.size() && s[i + 1] == '\x80' &&
                   (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
          escape = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        }
    }
    if (escape == nullptr) continue;
    // For a<b the escape falls at index 1: "a" is copied, the escape added and plain set to 2, and
    // the append after the loop copies "b".
    out.append(s.data() + plain, i - plain);
    out += escape;
    if (c == 0xE2) i += 2;
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

// In {"a":1,"b":2} the key a finds first_ set and gets no comma, the value 1 finds after_key_ set
// and gets none, and the key b finds neither and gets one.
void JsonWriter::Separate() {
  if (after_key_) {
    after_key_ = false;
  } else if (!first_) {
    out_ += ',';
  }
  first_ = false;
}

void JsonWriter::BeginObject() {
  Separate();
  out_ += '{';
  first_ = true;
}

void JsonWriter::EndObject() {
  out_ += '}';
  // The closed object is now an element of its parent, so whatever follows it there needs a comma.
  first_ = false;
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_ = true;
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_ = false;
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view value) {
  Separate();
  AppendJsonString(out_, value);
}

void JsonWriter::Int(int64_t value) {
  Separate();
  out_ += std::to_string(value);
}

void JsonWriter::Bool(bool value) {
  Separate();
  out_ += value ? "true" : "false";
}

}  // namespace qv
