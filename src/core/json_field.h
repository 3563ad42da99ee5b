// The fields of a record that a JSON object is read into, and the reader of a request
// body's text: keys matched without regard to letter case (an exact match preferred),
// wrong types refused, null leaves a field as it was. Free of the JSON library, for the
// code that only reads bodies; core/json_fields.h reads a document tree the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"

namespace qv {

struct JsonField {
  using Target =
      std::variant<std::string*, bool*, int64_t*, std::optional<bool>*, std::optional<int64_t>*,
                   std::optional<std::string>*, std::vector<std::string>*>;
  std::string_view key;
  Target target;
};

enum class UnknownKeys { kIgnore, kRefuse };

// Containers nest at most this deep in any JSON text the panel reads.
inline constexpr int kMaxJsonDepth = 64;

// Reads the first JSON value of `text` (an object or null) into `fields` the way
// ReadJsonFields (core/json_fields.h) does, without building a document tree: memory stays
// independent of the text's size and shape. Fields take scalars, and string-list fields arrays of
// strings (null elements read as ""); nesting beyond kMaxJsonDepth is refused.
[[nodiscard]] Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields,
                                      UnknownKeys unknown);

}  // namespace qv
