// What the panel says about itself: GET /api/health (open to anyone, for monitors and the
// login page) and GET /api/openapi.json, this API's description.
#pragma once

#include "http/message.h"

namespace qv::api {

class Routes;

class AboutEndpoints {
 public:
  AboutEndpoints() = default;
  AboutEndpoints(const AboutEndpoints&) = delete;
  AboutEndpoints& operator=(const AboutEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // {"name", "ok", "version"}.
  void Health(http::Request& req, http::Response& res);
  // The document built into the executable, revalidated by its ETag.
  void OpenAPI(http::Request& req, http::Response& res);
};

}  // namespace qv::api
