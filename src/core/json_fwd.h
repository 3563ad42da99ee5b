// The panel's JSON types by name only, for headers that pass values along without
// building them; core/json.h has the whole library.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qv {

using Json = nlohmann::json;                 // ad-hoc objects: keys in byte order
using OrderedJson = nlohmann::ordered_json;  // records: keys in declaration order

}  // namespace qv
