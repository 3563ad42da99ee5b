// GET /api/audit: the audit log, newest first, a page at a time, filtered by what was
// changed (kind), who (actor), when (from, to: RFC 3339, from inclusive, to exclusive) and
// the outcome (ok, failed). The answer also lists the kinds and actors the log holds, for
// the console's filters.
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class Routes;

class AuditEndpoints {
 public:
  static constexpr int64_t kDefaultLimit = 50;
  static constexpr int64_t kMaxLimit = 200;

  // `store` must outlive this.
  explicit AuditEndpoints(store::Store& store) : store_(store) {}
  AuditEndpoints(const AuditEndpoints&) = delete;
  AuditEndpoints& operator=(const AuditEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void List(http::Request& req, http::Response& res);

  store::Store& store_;
};

}  // namespace qv::api
