// POST /api/sync: imports the account's zones, tunnels and published hostnames from
// Cloudflare into the store (api/cloud_import.h).
#pragma once

#include "http/message.h"

namespace qv::api {

class CloudImport;
class Routes;

class SyncEndpoints {
 public:
  // `import` must outlive this.
  explicit SyncEndpoints(CloudImport& import) : import_(import) {}
  SyncEndpoints(const SyncEndpoints&) = delete;
  SyncEndpoints& operator=(const SyncEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Sync(http::Request& req, http::Response& res);

  CloudImport& import_;
};

}  // namespace qv::api
