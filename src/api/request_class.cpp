#include "api/request_class.h"

#include "auth/session_manager.h"

namespace qv::api {

http::RequestClass ClassifyRequest(const http::Request& head) {
  // Without a session only small bodies are read: a stranger cannot make the panel hold
  // a megabyte per connection. Console files and health checks never block.
  // The metrics read the store and the connector's processes: a worker serves them.
  const bool api = head.path.starts_with("/api/") || head.path == "/metrics";
  const bool credentials = !head.Header("Authorization").empty() ||
                           head.Header("Cookie").find(auth::kCookieName) != std::string_view::npos;
  if (!api || head.path == "/api/health") return {kOpenBodyLimit, false};
  if (head.path == "/api/login" || !credentials) return {kOpenBodyLimit, true};
  if (head.path == kImportPath) return {kImportBodyLimit, true};
  return {kBodyLimit, true};
}

}  // namespace qv::api
