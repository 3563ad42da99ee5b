// The audit log's writer: one entry for every change asked of the API — who (the user, or
// "token:<name>"), when, from which address, the method and route pattern, the object's
// id and name where they are known, and the answer's status. The route table calls it
// for every changing request (api/routes.h), so no handler can forget it; bodies are never
// read, so no password, token or code can enter the log.
//
// The log is pruned to Store::kAuditKeepDays and kAuditKeepEntries on the first entry
// after the start and on every kPruneEvery-th after it (and hourly by the maintenance job).
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "core/timestamp.h"
#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class AuditTrail {
 public:
  static constexpr int kPruneEvery = 100;

  // `store` must outlive this; `clock` dates the entries.
  explicit AuditTrail(store::Store& store, std::function<SysSeconds()> clock = NowSeconds)
      : store_(store), clock_(std::move(clock)) {}
  AuditTrail(const AuditTrail&) = delete;
  AuditTrail& operator=(const AuditTrail&) = delete;

  // The name of the object that the route's {id} names, read before the change (a deleted
  // object has none after it); "" when the route names none or it cannot be found.
  std::string NameBefore(const http::Request& req, std::string_view route);

  // Writes the entry of `req`, answered by `res`, made on `route` by req.caller.
  // `name_before` is NameBefore's; otherwise the name and id come from the answer. A store
  // failure loses the entry and is logged. Thread-safe.
  void Record(const http::Request& req, std::string_view route, const http::Response& res,
              std::string name_before);

 private:
  store::Store& store_;
  const std::function<SysSeconds()> clock_;
  std::atomic<int64_t> written_{0};  // entries written by this process, for the pruning
};

// What a route changes, for the log's filter: the segment after "/api/"
// ("/api/mappings/{id}/purge" gives "mappings").
std::string RouteKind(std::string_view route);

}  // namespace qv::api
