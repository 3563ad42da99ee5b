/*
 * Runs the cloud import within the request and answers with the result it returns, or passes its
 * error on with 400 as the status argument.
 */
#include "api/sync_endpoints.h"

#include "api/cloud_import.h"
#include "api/error_status.h"
#include "api/routes.h"
#include "http/json_answer.h"

namespace qv::api {

void SyncEndpoints::Register(Routes& routes) {
  routes.LoggedIn("POST", "/api/sync", this, &SyncEndpoints::Sync);
}

void SyncEndpoints::Sync(http::Request&, http::Response& res) {
  auto result = import_.Run();
  if (!result) return WriteError(res, result.error(), 400);
  http::WriteJSON(res, 200, std::move(*result));
}

}  // namespace qv::api
