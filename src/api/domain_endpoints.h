// Bound domains (Cloudflare zones): GET /api/domains, POST /api/domains (find or create the
// zone by name), GET /api/domains/lookup?name= (the zone a pasted URL or hostname belongs
// to, and whether the panel and the account have it: publish/domain_lookup.h), GET
// /api/domains/{id} (brought up to date from Cloudflare when it can be), POST
// /api/domains/{id}/refresh (status, name servers and records) and DELETE
// /api/domains/{id}, which forgets the binding and leaves the zone alone.
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class DomainEndpoints {
 public:
  // `store` must outlive this.
  explicit DomainEndpoints(store::Store& store) : store_(store) {}
  DomainEndpoints(const DomainEndpoints&) = delete;
  DomainEndpoints& operator=(const DomainEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void List(http::Request& req, http::Response& res);
  void Bind(http::Request& req, http::Response& res);
  void LookUp(http::Request& req, http::Response& res);
  void Detail(http::Request& req, http::Response& res);
  void Refresh(http::Request& req, http::Response& res);
  void Unbind(http::Request& req, http::Response& res);

  store::Store& store_;
};

}  // namespace qv::api
