// Reads a JSON object into the fields of a record: keys matched without regard to
// letter case (an exact match preferred), wrong types refused, null leaves a field as
// it was. Used leniently for stored records and strictly for request bodies.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace qv {

struct JsonField {
  using Target =
      std::variant<std::string*, bool*, int64_t*, std::optional<bool>*, std::optional<int64_t>*,
                   std::optional<std::string>*, std::vector<std::string>*>;
  std::string_view key;
  Target target;
};

enum class UnknownKeys { kIgnore, kRefuse };

// Fills `fields` from `value`. `value` must be an object or null (null fills nothing).
[[nodiscard]] Status ReadJsonFields(const Json& value, std::span<const JsonField> fields,
                                    UnknownKeys unknown);

// Containers nest at most this deep in any JSON text the panel reads.
inline constexpr int kMaxJsonDepth = 64;

// Reads the first JSON value of `text` (an object or null) into `fields` the way
// ReadJsonFields does, without building a document tree: memory stays independent of
// the text's size and shape. Fields take scalars, and string-list fields arrays of
// strings (null elements read as ""); nesting beyond kMaxJsonDepth is refused.
[[nodiscard]] Status DecodeJsonFields(std::string_view text, std::span<const JsonField> fields,
                                      UnknownKeys unknown);

// Parses the first JSON value of `text`; anything after it is ignored. Refuses nesting
// deeper than kMaxJsonDepth before any tree is built.
[[nodiscard]] Result<Json> ParseFirstJsonValue(std::string_view text);

}  // namespace qv
