// The API's own description, for logged-in users and their tools.
#include "api/openapi_document.h"
#include "api/request_parts.h"
#include "api/server.h"

namespace qv::api {

void Server::handleOpenAPI(Request& req, Response& res) {
  // The document changes only with the executable: clients keep it and revalidate.
  res.Set("ETag", std::string(OpenApiETag()));
  res.Set("Cache-Control", "private, no-cache");
  if (req.Header("If-None-Match") == OpenApiETag()) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body.assign(OpenApiJson());
}

}  // namespace qv::api
