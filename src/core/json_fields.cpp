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

Result<Json> ParseFirstJsonValue(std::string_view text) {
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
