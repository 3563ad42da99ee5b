/*
 * Answers two read-only requests from data fixed in the executable, so neither handler touches the
 * store or any shared state.
 */
#include "api/about_endpoints.h"

#include "api/openapi_document.h"
#include "api/routes.h"
#include "core/version.h"
#include "http/json_answer.h"

namespace qv::api {

void AboutEndpoints::Register(Routes& routes) {
  routes.WithoutLogin("GET", "/api/health", this, &AboutEndpoints::Health);
  routes.LoggedIn("GET", "/api/openapi.json", this, &AboutEndpoints::OpenAPI);
}

void AboutEndpoints::Health(http::Request&, http::Response& res) {
  http::WriteJSON(res, 200,
                  JsonObject().Add("ok", true).Add("name", "Quorvane").Add("version", kVersion));
}

void AboutEndpoints::OpenAPI(http::Request& req, http::Response& res) {
  // The document changes only with the executable: clients keep it and revalidate.
  res.Set("ETag", std::string(OpenApiETag()));
  // no-cache lets a client keep its copy but makes it ask again before each use, which brings it
  // to the 304 below.
  res.Set("Cache-Control", "private, no-cache");
  // Compared as one whole string: a header listing several tags gets the full document.
  if (req.Header("If-None-Match") == OpenApiETag()) {
    res.status = 304;
    return;
  }
  res.status = 200;
  res.Set("Content-Type", "application/json; charset=utf-8");
  res.body.assign(OpenApiJson());
}

}  // namespace qv::api
