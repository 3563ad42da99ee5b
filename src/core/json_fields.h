// Reads a JSON object into the fields of a record: keys matched without regard to
// letter case (an exact match preferred), wrong types refused, null leaves a field as
// it was. Used leniently for stored records and strictly for request bodies.
#pragma once

#include <span>
#include <string_view>

#include "core/error.h"
#include "core/json.h"
#include "core/json_field.h"

namespace qv {

// Fills `fields` from `value`. `value` must be an object or null (null fills nothing).
[[nodiscard]] Status ReadJsonFields(const Json& value, std::span<const JsonField> fields,
                                    UnknownKeys unknown);

// Parses the first JSON value of `text`; anything after it is ignored. Refuses nesting
// deeper than kMaxJsonDepth before any tree is built.
[[nodiscard]] Result<Json> ParseFirstJsonValue(std::string_view text);

}  // namespace qv
