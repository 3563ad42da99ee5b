#include "api/routes.h"

#include <algorithm>

#include "api/audit_trail.h"
#include "api/caller_check.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "http/origin_check.h"
#include "http/router.h"

namespace qv::api {

namespace {

using Verdict = CallerCheck::Verdict;

// Answers the refusal of an identity that is not let in.
void AnswerRefused(const CallerCheck::Identity& identity, http::Response& res) {
  if (identity.verdict == Verdict::kThrottled) {
    return http::WriteErr(res, 429, msg::kTooManyLoginFailures);
  }
  http::WriteErr(res, 401, msg::kNotLoggedIn);
}

// Whether `identity` may use a route of `session_only` with `req`'s method; answers the
// refusal when not.
bool Admit(const CallerCheck::Identity& identity, bool session_only, const http::Request& req,
           http::Response& res) {
  if (identity.verdict != Verdict::kFound) {
    AnswerRefused(identity, res);
    return false;
  }
  const bool token = !identity.caller.token_name.empty();
  if (token && session_only) {
    http::WriteErr(res, 403, msg::kTokenNotAllowedHere);
    return false;
  }
  if (identity.caller.read_only && http::ChangesSomething(req)) {
    http::WriteErr(res, 403, msg::kTokenReadOnly);
    return false;
  }
  return true;
}

// Whether the log keeps a request that was not let in: a known caller refused by the
// token's limits, or a bearer token checked and found wrong. Requests with no credential
// at all, and those refused unchecked while their address is locked, changed nothing and
// named nobody: keeping them would let any stranger flood the log.
bool KeepsRefusal(const CallerCheck::Identity& identity) {
  return identity.verdict == Verdict::kFound || identity.verdict == Verdict::kRefused;
}

}  // namespace

void Routes::Add(std::string method, std::string_view pattern, Access access, Bound handler) {
  if (access == Access::kOpen) open_paths_.emplace_back(pattern);
  router_.Handle(std::move(method), pattern,
                 [&callers = callers_, &audit = audit_, access, route = std::string(pattern),
                  handler](http::Request& req, http::Response& res) {
                   const bool changes = http::ChangesSomething(req);
                   if (access == Access::kOpen) {
                     handler.call(handler, req, res);
                     // An attempt refused unchecked (the throttle's 429) is in the panel's log.
                     if (changes && res.status != 429) audit.Record(req, route, res, "");
                     return;
                   }
                   const CallerCheck::Identity identity = callers.Identify(req);
                   req.caller = identity.caller;
                   if (!Admit(identity, access == Access::kSessionOnly, req, res)) {
                     if (changes && KeepsRefusal(identity)) audit.Record(req, route, res, "");
                     return;
                   }
                   if (!changes) return handler.call(handler, req, res);
                   std::string name_before = audit.NameBefore(req, route);
                   handler.call(handler, req, res);
                   audit.Record(req, route, res, std::move(name_before));
                 });
}

void Routes::AnswerOffRoute(std::initializer_list<const char*> resources) {
  router_.OnMethodNotAllowed([&callers = callers_, open = open_paths_](
                                 http::Request& req, http::Response& res, std::string_view allow) {
    if (std::find(open.begin(), open.end(), req.path) == open.end()) {
      auto identity = callers.Identify(req);
      if (identity.verdict != Verdict::kFound) return AnswerRefused(identity, res);
    }
    http::AnswerMethodNotAllowed(res, allow);
  });
  for (const char* resource : resources) {
    router_.Fallback(resource, [&callers = callers_](http::Request& req, http::Response& res) {
      auto identity = callers.Identify(req);
      if (identity.verdict != Verdict::kFound) return AnswerRefused(identity, res);
      http::WriteErr(res, 404, "not found");
    });
  }
}

}  // namespace qv::api
