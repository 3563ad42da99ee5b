#include "core/json_fields.h"

#include <fmt/core.h>

#include <sstream>

#include "core/text.h"

namespace qv {

namespace {

const char* TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    default:
      return "number";
  }
}

Status TypeError(const Json& v, std::string_view key, std::string_view want) {
  return Fail(
      fmt::format("json: cannot unmarshal {} into field {} of type {}", TypeName(v), key, want));
}

Status Assign(const Json& v, std::string_view key, const JsonField::Target& target) {
  if (v.is_null()) return {};  // null leaves the field as it was
  return std::visit(
      [&](auto* out) -> Status {
        using T = std::remove_pointer_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::string> ||
                      std::is_same_v<T, std::optional<std::string>>) {
          if (!v.is_string()) return TypeError(v, key, "string");
          *out = v.get<std::string>();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // A list of strings; a null element reads as an empty string.
          if (!v.is_array()) return TypeError(v, key, "[]string");
          std::vector<std::string> items;
          for (const auto& item : v) {
            if (!item.is_null() && !item.is_string()) return TypeError(item, key, "string");
            items.push_back(item.is_null() ? std::string() : item.get<std::string>());
          }
          *out = std::move(items);
        } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::optional<bool>>) {
          if (!v.is_boolean()) return TypeError(v, key, "bool");
          *out = v.get<bool>();
        } else {
          if (v.is_number_integer() && !v.is_number_unsigned()) {
            *out = v.get<int64_t>();
          } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(INT64_MAX)) {
            *out = int64_t(v.get<uint64_t>());
          } else {
            return TypeError(v, key, "int64");
          }
        }
        return {};
      },
      target);
}

}  // namespace

Status ReadJsonFields(const Json& value, std::span<const JsonField> fields, UnknownKeys unknown) {
  if (value.is_null()) return {};
  if (!value.is_object()) {
    return Fail(fmt::format("json: cannot unmarshal {} into an object", TypeName(value)));
  }
  for (const auto& [key, v] : value.items()) {
    const JsonField* match = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        match = &f;
        break;
      }
    }
    if (match == nullptr) {
      for (const auto& f : fields) {
        if (EqualFold(f.key, key)) {
          match = &f;
          break;
        }
      }
    }
    if (match == nullptr) {
      if (unknown == UnknownKeys::kRefuse)
        return Fail(fmt::format("json: unknown field \"{}\"", key));
      continue;
    }
    if (auto assigned = Assign(v, match->key, match->target); !assigned) return assigned;
  }
  return {};
}

namespace {

// Reads the first JSON value of a text straight into fields, without building a tree: a
// container where a field wants a scalar is refused at once, and an ignored value is
// skipped with its nesting counted, so memory stays flat whatever the body holds. A
// string-list field is the one container taken, filled element by element.
class FieldReader {
 public:
  FieldReader(std::span<const JsonField> fields, UnknownKeys unknown)
      : fields_(fields), unknown_(unknown) {}

  Status Outcome() const { return error_; }

  bool null() { return Scalar(Json()); }
  bool boolean(bool v) { return Scalar(Json(v)); }
  bool number_integer(Json::number_integer_t v) { return Scalar(Json(v)); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(Json(v)); }
  bool number_float(Json::number_float_t v, const std::string&) { return Scalar(Json(v)); }
  bool string(std::string& v) { return Scalar(Json(std::move(v))); }
  bool binary(Json::binary_t&) { return Refuse("json: binary values are not JSON"); }
  bool start_object(std::size_t) { return Open(Json::value_t::object); }
  bool start_array(std::size_t) { return Open(Json::value_t::array); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& key) {
    if (depth_ != 1) return true;
    field_ = Find(key);
    if (field_ == nullptr && unknown_ == UnknownKeys::kRefuse) {
      return Refuse(fmt::format("json: unknown field \"{}\"", key));
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const Json::exception& e) {
    return Refuse(std::string("json: ") + e.what());
  }

 private:
  const JsonField* Find(std::string_view key) const {
    for (const auto& f : fields_) {
      if (f.key == key) return &f;
    }
    for (const auto& f : fields_) {
      if (EqualFold(f.key, key)) return &f;
    }
    return nullptr;
  }

  bool Scalar(const Json& v) {
    if (depth_ == 0) {
      if (v.is_null()) return true;  // null fills nothing
      return Refuse(fmt::format("json: cannot unmarshal {} into an object", TypeName(v)));
    }
    if (list_ != nullptr && depth_ == 2) {
      // An element of a string list; null reads as an empty string.
      if (!v.is_null() && !v.is_string()) {
        error_ = TypeError(v, field_->key, "string");
        return false;
      }
      list_->push_back(v.is_null() ? std::string() : v.get<std::string>());
      return true;
    }
    if (depth_ > 1 || field_ == nullptr) return true;  // inside a value being skipped
    error_ = Assign(v, field_->key, field_->target);
    return error_.has_value();
  }

  bool Open(Json::value_t type) {
    const Json shape(type);
    if (depth_ == 0 && type != Json::value_t::object) {
      return Refuse(fmt::format("json: cannot unmarshal {} into an object", TypeName(shape)));
    }
    if (list_ != nullptr && depth_ == 2) {
      error_ = TypeError(shape, field_->key, "string");
      return false;
    }
    if (depth_ == 1 && field_ != nullptr) {
      auto* list = std::get_if<std::vector<std::string>*>(&field_->target);
      if (list == nullptr || type != Json::value_t::array) {
        error_ = TypeError(shape, field_->key, list != nullptr ? "[]string" : "a scalar");
        return false;
      }
      list_ = *list;
      list_->clear();
    }
    if (++depth_ > kMaxJsonDepth) return Refuse("json: nesting too deep");
    return true;
  }

  bool Close() {
    if (--depth_ == 1) list_ = nullptr;
    return true;
  }

  bool Refuse(std::string text) {
    error_ = Fail(std::move(text));
    return false;
  }

  const std::span<const JsonField> fields_;
  const UnknownKeys unknown_;
  int depth_ = 0;
  const JsonField* field_ = nullptr;          // the declared field of the current key, if any
  std::vector<std::string>* list_ = nullptr;  // the string list being filled, if any
  Status error_;
};

// The nesting depth of the first JSON value of `text` stays within kMaxJsonDepth. Only
// brackets outside strings count; the scan ends where the first value ends.
bool NestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (depth == 0) return true;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      if (--depth <= 0) return true;
    } else if (depth == 0 && c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      return true;  // a scalar first value
    }
  }
  return true;
}

}  // namespace

Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields,
                        UnknownKeys unknown) {
  FieldReader reader(fields, unknown);
  // Not strict: the first complete value is read and the rest left alone.
  Json::sax_parse(text.begin(), text.end(), &reader, nlohmann::detail::input_format_t::json, false);
  return reader.Outcome();
}

Result<Json> ParseFirstJsonValue(std::string_view text) {
  if (!NestingWithinLimit(text)) return Fail("json: nesting too deep");
  // The stream reader stops after the first complete value and leaves the rest unread.
  std::istringstream in{std::string(text)};
  try {
    Json value;
    in >> value;
    return value;
  } catch (const Json::exception& e) {
    return Fail(std::string("json: ") + e.what());
  }
}

}  // namespace qv
