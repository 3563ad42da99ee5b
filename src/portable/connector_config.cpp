/*
 * Parses a small part of YAML into Json and reports errors with a line number. SplitLines first
 * reduces the text to the lines that carry content, each with its indentation and number. Reader
 * then descends through them recursively, with Block choosing between Sequence and Mapping by the
 * first line of a block. These methods share pos_, the next unread line: a block consumes lines at
 * its own indentation and leaves the rest to its caller. Values on the line of their key or dash
 * go through InlineValue and Scalar, which see only that line.
 */
#include "portable/connector_config.h"

#include <fmt/core.h>

#include <charconv>
#include <vector>

#include "core/messages.h"

namespace qv::portable {

namespace {

struct Line {
  int number = 0;  // 1-based, for the operator
  size_t indent = 0;
  std::string text;  // without indentation, comment or trailing blanks
};

Error LineError(int number, std::string_view why) {
  return Error(fmt::format(msg::kYamlLineUnreadable, number, why), ErrorKind::kInvalid);
}

// Cuts a comment: "#" at the start or after a blank, outside quotes.
std::string WithoutComment(std::string_view text) {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quote != 0) {
      // Skips the escaped character, so \" does not end a double-quoted scalar.
      if (c == '\\' && quote == '"') ++i;
      else if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"') {
      // Quotes open a scalar only where one starts, not inside a plain word ("it's").
      if (i == 0 || text[i - 1] == ' ' || text[i - 1] == '[' || text[i - 1] == ',') quote = c;
    } else if (c == '#' && (i == 0 || text[i - 1] == ' ')) {
      return std::string(text.substr(0, i));
    }
  }
  return std::string(text);
}

// Blank and comment-only lines are dropped but still counted, so the numbers match the operator's
// file. A "---" is skipped only before the first content.
Result<std::vector<Line>> SplitLines(std::string_view text) {
  std::vector<Line> lines;
  int number = 0;
  while (!text.empty() || number == 0) {
    const size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    size_t indent = 0;
    while (indent < raw.size() && raw[indent] == ' ') ++indent;
    // The cut comes before the trimming because it leaves the blanks in front of the "#": "a: 1  #
    // x" becomes "a: 1  " and then "a: 1".
    std::string body = WithoutComment(raw.substr(indent));
    while (!body.empty() && (body.back() == ' ' || body.back() == '\t')) body.pop_back();
    if (body.empty()) continue;
    if (body[0] == '\t') return Fail(LineError(number, msg::kYamlTabIndent));
    if (lines.empty() && body == "---") continue;
    lines.push_back({number, indent, std::move(body)});
    if (end == std::string_view::npos) break;
  }
  return lines;
}

// The number must take up the whole text: "12" is an integer, "1.5" stops the integer parse at the
// dot and is read as a double, and "30s" is no number at all. An integer too large for int64_t
// also falls through to the double.
bool IsNumber(std::string_view s, Json& out) {
  if (s.empty()) return false;
  int64_t whole = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), whole);
  if (ec == std::errc() && p == s.data() + s.size()) {
    out = whole;
    return true;
  }
  double real = 0;
  auto [q, ec2] = std::from_chars(s.data(), s.data() + s.size(), real);
  if (ec2 == std::errc() && q == s.data() + s.size()) {
    out = real;
    return true;
  }
  return false;
}

Result<std::string> Unquote(std::string_view s, int number) {
  const char quote = s.front();
  // The length check catches a lone quote, which is its own first and last character.
  if (s.size() < 2 || s.back() != quote) return Fail(LineError(number, msg::kYamlBadQuote));
  std::string out;
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    const char c = s[i];
    if (quote == '\'' && c == '\'') {
      // '' is the one escape of a single-quoted scalar.
      if (i + 2 < s.size() && s[i + 1] == '\'') ++i;
      else return Fail(LineError(number, msg::kYamlBadQuote));
    } else if (quote == '"' && c == '\\') {
      // The last character is the closing quote, so a backslash directly before it has nothing to
      // escape and the scalar counts as unclosed.
      if (i + 2 >= s.size()) return Fail(LineError(number, msg::kYamlBadQuote));
      const char e = s[++i];
      if (e == 'n') out += '\n';
      else if (e == 't') out += '\t';
      else if (e == '"' || e == '\\' || e == '/') out += e;
      else return Fail(LineError(number, msg::kYamlUnsupported));
      continue;
    } else if (quote == '"' && c == '"') {
      return Fail(LineError(number, msg::kYamlBadQuote));
    }
    out += c;
  }
  return out;
}

// Quoted text is settled before booleans and numbers are tried, so "true" or "12" in quotes stays
// a string. A plain scalar that matches nothing else becomes a string as well.
Result<Json> Scalar(std::string_view s, int number) {
  if (s.empty() || s == "~" || s == "null") return Json(nullptr);
  if (s.front() == '"' || s.front() == '\'') {
    auto text = Unquote(s, number);
    if (!text) return std::unexpected(text.error());
    return Json(*text);
  }
  const char c = s.front();
  // These characters start YAML constructs such as anchors, aliases, tags and block scalars.
  // Refusing them keeps such a value from being taken for plain text.
  if (c == '&' || c == '*' || c == '!' || c == '|' || c == '>' || c == '%' || c == '@' ||
      c == '`' || c == '{' || c == '[') {
    return Fail(LineError(number, msg::kYamlUnsupported));
  }
  if (s == "true" || s == "True" || s == "TRUE") return Json(true);
  if (s == "false" || s == "False" || s == "FALSE") return Json(false);
  Json number_value;
  if (IsNumber(s, number_value)) return number_value;
  return Json(std::string(s));
}

// A value on the line of its key: a scalar or a one-level flow collection.
Result<Json> InlineValue(std::string_view s, int number) {
  // Only the empty flow mapping is accepted; "{a: 1}" goes on to Scalar, which refuses the brace.
  if (s == "{}") return Json::object();
  if (s.empty() || s.front() != '[') return Scalar(s, number);
  if (s.back() != ']') return Fail(LineError(number, msg::kYamlUnsupported));
  Json list = Json::array();
  std::string_view rest = s.substr(1, s.size() - 2);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty()) return list;
  for (;;) {
    // Items are scalars: a comma inside quotes stays in its item.
    size_t end = 0;
    char quote = 0;
    for (; end < rest.size(); ++end) {
      if (quote != 0) {
        if (rest[end] == quote) quote = 0;
      } else if (rest[end] == '"' || rest[end] == '\'') {
        quote = rest[end];
      } else if (rest[end] == ',') {
        break;
      }
    }
    std::string_view item = rest.substr(0, end);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    // Catches "[a,,b]" and the trailing comma of "[a,]"; the empty list has already returned
    // above.
    if (item.empty()) return Fail(LineError(number, msg::kYamlUnsupported));
    // Scalar refuses a leading bracket, which is what limits flow lists to one level.
    auto value = Scalar(item, number);
    if (!value) return value;
    list.push_back(std::move(*value));
    if (end >= rest.size()) return list;
    rest = rest.substr(end + 1);
  }
}

// Splits "key: value" (or "key:"); false when the line is no key.
bool SplitKey(std::string_view text, std::string& key, std::string_view& value) {
  size_t at = std::string_view::npos;
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (quote != 0) {
      if (text[i] == quote) quote = 0;
    } else if (i == 0 && (text[i] == '"' || text[i] == '\'')) {
      quote = text[i];
    } else if (text[i] == ':' && (i + 1 == text.size() || text[i + 1] == ' ')) {
      at = i;
      break;
    }
  }
  if (at == std::string_view::npos || at == 0) return false;
  std::string_view raw = text.substr(0, at);
  if (raw.front() == '"' || raw.front() == '\'') raw = raw.substr(1, raw.size() - 2);
  key = std::string(raw);
  value = text.substr(at + 1);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return true;
}

// Owns the lines and never adds or removes one while reading, so references to a line stay valid
// as pos_ moves on.
class Reader {
 public:
  explicit Reader(std::vector<Line> lines) : lines_(std::move(lines)) {}

  Result<Json> Document() {
    if (lines_.empty()) return Json::object();
    auto top = Block(lines_[0].indent);
    if (!top) return top;
    // Lines are left over when one does not belong to the top block, for example a line at
    // indentation 0 after a first line at 2.
    if (pos_ < lines_.size()) return Fail(LineError(lines_[pos_].number, msg::kYamlBadIndent));
    return top;
  }

 private:
  bool IsItem(const Line& l) const { return l.text == "-" || l.text.starts_with("- "); }

  // Needs pos_ to stand on an existing line whose indentation is the one passed in.
  Result<Json> Block(size_t indent) {
    if (IsItem(lines_[pos_])) return Sequence(indent);
    return Mapping(indent);
  }

  Result<Json> Sequence(size_t indent) {
    Json list = Json::array();
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && IsItem(lines_[pos_])) {
      Line& line = lines_[pos_];
      if (line.text == "-") {
        ++pos_;
        // The dash stands alone, so its value is the deeper block below it, or null without one.
        auto nested = Nested(indent, line.number);
        if (!nested) return nested;
        list.push_back(std::move(*nested));
        continue;
      }
      // "- rest": the rest reads as a line of its own, indented where it starts.
      size_t skip = 1;
      while (skip < line.text.size() && line.text[skip] == ' ') ++skip;
      // Rewrites the line in place: "- name: x" at indentation 2 becomes "name: x" at 4, so a
      // following key at indentation 4 joins the same mapping.
      line.indent += skip;
      line.text.erase(0, skip);
      std::string key;
      std::string_view value;
      if (IsItem(line) || SplitKey(line.text, key, value)) {
        // pos_ still points at the rewritten line, which Block reads as the first of the item. For
        // "- - a" that starts an inner sequence.
        auto item = Block(line.indent);
        if (!item) return item;
        list.push_back(std::move(*item));
      } else {
        auto item = InlineValue(line.text, line.number);
        if (!item) return item;
        list.push_back(std::move(*item));
        // Only this branch has to step on by itself; Block moves pos_ past the lines it reads.
        ++pos_;
      }
    }
    return Check(indent, list);
  }

  Result<Json> Mapping(size_t indent) {
    Json map = Json::object();
    while (pos_ < lines_.size() && lines_[pos_].indent == indent && !IsItem(lines_[pos_])) {
      const Line& line = lines_[pos_];
      std::string key;
      std::string_view value;
      if (!SplitKey(line.text, key, value)) return Fail(LineError(line.number, msg::kYamlNotKey));
      // Without this check the later value would silently replace the earlier one.
      if (map.contains(key)) {
        return Fail(LineError(line.number, fmt::format(msg::kYamlDuplicateKey, key)));
      }
      // Steps on before the value is read, because a list or nested block starts on the next line.
      ++pos_;
      if (!value.empty()) {
        auto inline_value = InlineValue(value, line.number);
        if (!inline_value) return inline_value;
        map[key] = std::move(*inline_value);
        continue;
      }
      // A sequence may stand at its key's own indentation.
      if (pos_ < lines_.size() && lines_[pos_].indent == indent && IsItem(lines_[pos_])) {
        // Has to be tried before Nested, which accepts only deeper lines and would answer null
        // here. The sequence ends at the next key of the same indentation, and this loop carries
        // on with it.
        auto list = Sequence(indent);
        if (!list) return list;
        map[key] = std::move(*list);
        continue;
      }
      auto nested = Nested(indent, line.number);
      if (!nested) return nested;
      map[key] = std::move(*nested);
    }
    return Check(indent, map);
  }

  // What follows a key or dash with nothing after it: a deeper block, or null.
  Result<Json> Nested(size_t indent, int) {
    // A next line at the same or a smaller indentation belongs to an outer block, so "a:" followed
    // by "b: 1" gives a the value null.
    if (pos_ >= lines_.size() || lines_[pos_].indent <= indent) return Json(nullptr);
    return Block(lines_[pos_].indent);
  }

  // A block ends where a line is less indented; one indented more than its block belongs
  // to nothing.
  Result<Json> Check(size_t indent, Json& value) {
    // After "a: 1" at indentation 0, a line at 2 is refused here. A line at the same or a smaller
    // indentation is left for the caller to judge.
    if (pos_ < lines_.size() && lines_[pos_].indent > indent) {
      return Fail(LineError(lines_[pos_].number, msg::kYamlBadIndent));
    }
    return std::move(value);
  }

  std::vector<Line> lines_;
  size_t pos_ = 0;
};

}  // namespace

Result<Json> ReadYamlSubset(std::string_view text) {
  auto lines = SplitLines(text);
  if (!lines) return std::unexpected(lines.error());
  auto document = Reader(std::move(*lines)).Document();
  if (!document) return document;
  // A list at the top parses but is refused, so a successful result is an object; a text without
  // content gives an empty one.
  if (!document->is_object()) return Fail(LineError(1, msg::kYamlNotKey));
  return document;
}

}  // namespace qv::portable
