// Reading a connector's config.yml: the small part of YAML such files are written in.
//
// Accepted: block mappings and block sequences (a sequence may sit at its key's own
// indentation), plain, 'single' and "double" quoted scalars, flow lists of scalars
// ("[a, b]"), empty "{}" and "[]", comments, a leading "---". Refused, with the line:
// tabs in indentation, anchors, aliases, tags, multi-line scalars ("|", ">"), nested flow
// collections, duplicate keys, inconsistent indentation. A plain scalar reads as a bool
// (true/false), null (null, ~, nothing), an integer or a number when it is one, else text,
// so originRequest options keep their types.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace qv::portable {

// The document as JSON (an object at the top); kInvalid naming the line otherwise.
[[nodiscard]] Result<Json> ReadYamlSubset(std::string_view text);

}  // namespace qv::portable
