// Mappings, each a hostname published to a local service through a tunnel: GET
// /api/mappings (the whole list, kept between requests while the rows stay the same), POST
// /api/mappings (create), GET|PUT|POST|DELETE /api/mappings/{id}, POST
// /api/mappings/{id}/purge (the hostname's cache) and GET /api/mappings/{id}/diagnose.
// The handlers check the request; what publishing does on Cloudflare (DNS record, ingress
// rule, the order of the steps and their undoing) is publish::Publisher's.
#pragma once

#include <memory>

#include "http/message.h"

namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class InsightGathering;
class MappingListCache;
class Routes;

class MappingEndpoints {
 public:
  // Every argument must outlive this.
  MappingEndpoints(store::Store& store, publish::Publisher& publisher, InsightGathering& insight);
  ~MappingEndpoints();
  MappingEndpoints(const MappingEndpoints&) = delete;
  MappingEndpoints& operator=(const MappingEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void List(http::Request& req, http::Response& res);
  // Completes the service ("host:port" is http), checks the hostname against the bound
  // domains and the other mappings, then publishes.
  void Create(http::Request& req, http::Response& res);
  void Show(http::Request& req, http::Response& res);
  // Changes the given fields and publishes the result; the remote panel stays proxied.
  void Edit(http::Request& req, http::Response& res);
  void Delete(http::Request& req, http::Response& res);
  // Purges by host, or the site's root URL where the plan refuses purging by host.
  void Purge(http::Request& req, http::Response& res);
  void Diagnose(http::Request& req, http::Response& res);

  store::Store& store_;
  publish::Publisher& publisher_;
  InsightGathering& insight_;
  const std::unique_ptr<MappingListCache> list_;
};

}  // namespace qv::api
