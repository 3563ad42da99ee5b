// The API's own description: docs/openapi.yaml, turned into JSON when the panel is built.
#pragma once

#include <string_view>

namespace qv::api {

// The document as JSON in the panel's answer form, ending with a newline. Lives as long
// as the process.
std::string_view OpenApiJson();
// A strong ETag (quotes included) that changes whenever the document does.
std::string_view OpenApiETag();

}  // namespace qv::api
