// How the panel serves a request, decided from its head before the body is read.
#pragma once

#include <cstddef>

#include "http/message.h"
#include "http/request_class.h"

namespace qv::api {

// Request bodies: at most kBodyLimit with credentials, kOpenBodyLimit without.
inline constexpr size_t kBodyLimit = 1 << 20;
inline constexpr size_t kOpenBodyLimit = 16 << 10;
// An import carries a whole configuration: thousands of mappings fit in this.
inline constexpr size_t kImportBodyLimit = 8 << 20;
inline constexpr char kImportPath[] = "/api/import";

// Body limit and blocking of a request, from its head.
http::RequestClass ClassifyRequest(const http::Request& head);

}  // namespace qv::api
