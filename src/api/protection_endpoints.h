// The login in front of one mapping's hostname (Cloudflare Access): GET, PUT and DELETE
// /api/mappings/{id}/protection. The remote panel's hostname is a mapping like the others
// and is protected the same way. What happens at Cloudflare, and in which order, is
// publish::Protector's.
#pragma once

#include "http/message.h"

namespace qv::publish {
class Publisher;
}
namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class ProtectionEndpoints {
 public:
  // Both must outlive this.
  ProtectionEndpoints(store::Store& store, publish::Publisher& publisher)
      : store_(store), publisher_(publisher) {}
  ProtectionEndpoints(const ProtectionEndpoints&) = delete;
  ProtectionEndpoints& operator=(const ProtectionEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  // {"protected", "emails", "domains", "session_duration", "app_id", "policy_id",
  // "updated_at"}; an unprotected mapping has empty lists and the default session length.
  void Show(http::Request& req, http::Response& res);
  // Body {"emails": [...], "domains": [...], "session_duration": "24h"}: turns the login
  // on or changes it; answers as Show.
  void Put(http::Request& req, http::Response& res);
  // Turns the login off; {"ok": true}, also when there was none.
  void Delete(http::Request& req, http::Response& res);

  store::Store& store_;
  publish::Publisher& publisher_;
};

}  // namespace qv::api
