// Per-zone cache settings and purges: GET /api/cache (stored settings, domains and the
// presets), PUT|POST /api/cache (development mode and browser TTL set on Cloudflare, then
// stored) and POST /api/cache/purge (everything, URLs or hosts of one zone).
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class CacheEndpoints {
 public:
  // `store` must outlive this.
  explicit CacheEndpoints(store::Store& store) : store_(store) {}
  CacheEndpoints(const CacheEndpoints&) = delete;
  CacheEndpoints& operator=(const CacheEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Show(http::Request& req, http::Response& res);
  // A TTL Cloudflare refused is a warning in the answer: the rest of the save stands.
  void Save(http::Request& req, http::Response& res);
  void Purge(http::Request& req, http::Response& res);

  store::Store& store_;
};

}  // namespace qv::api
