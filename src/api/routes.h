// How the endpoint groups add their routes to the route table: by method and path pattern,
// each open to anyone, behind the caller check (a session, or an API token within its
// scope), or for sessions only. A route behind the check answers 401 "未登录" without a
// live credential; with one, the request carries its caller into the handler.
//
// Every changing request that reaches a route is written to the audit log here, in the one
// place every route passes, whatever its handler answers (api/audit_trail.h).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"

namespace qv::http {
class Router;
}

namespace qv::api {

class AuditTrail;
class CallerCheck;

class Routes {
 public:
  // Adds to `router`, which must not outlive `callers` and `audit`.
  Routes(http::Router& router, CallerCheck& callers, AuditTrail& audit)
      : router_(router), callers_(callers), audit_(audit) {}
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  // Each route is a member function of an endpoint group, which must outlive the router.
  template <class Group>
  using Member = void (Group::*)(http::Request&, http::Response&);

  template <class Group>
  void WithoutLogin(std::string method, std::string_view pattern, Group* group,
                    Member<Group> handler) {
    Add(std::move(method), pattern, Access::kOpen, Bind(group, handler));
  }
  // A session or an API token; a read-only token is refused every changing method with
  // 403 "只读令牌不能进行修改".
  template <class Group>
  void LoggedIn(std::string method, std::string_view pattern, Group* group, Member<Group> handler) {
    Add(std::move(method), pattern, Access::kLoggedIn, Bind(group, handler));
  }
  // A session only: what a stolen automation token must never reach (making tokens, the
  // password, the second factor, the backup) answers 403 to any API token.
  template <class Group>
  void SessionOnly(std::string method, std::string_view pattern, Group* group,
                   Member<Group> handler) {
    Add(std::move(method), pattern, Access::kSessionOnly, Bind(group, handler));
  }

  // What the API answers off its routes, set once the routes are in: a method a path does
  // not take is 405 with Allow, and a path below one of `resources` ("/api/mappings/")
  // that no route takes is 404; either is 401 first for a stranger, except on the open
  // routes. A stranger thus learns which methods a route takes only after logging in.
  void AnswerOffRoute(std::initializer_list<const char*> resources);

 private:
  enum class Access { kOpen, kLoggedIn, kSessionOnly };

  // A member function of any group, called through the function that knows its class:
  // the route table stays free of one type per group.
  struct AnyGroup {};
  struct Bound {
    void* group;
    Member<AnyGroup> member;
    void (*call)(const Bound& bound, http::Request& req, http::Response& res);
  };
  template <class Group>
  static Bound Bind(Group* group, Member<Group> handler) {
    // A pointer to member converted to another such type and back is the one it was.
    return {group, reinterpret_cast<Member<AnyGroup>>(handler),
            [](const Bound& b, http::Request& req, http::Response& res) {
              (static_cast<Group*>(b.group)->*reinterpret_cast<Member<Group>>(b.member))(req, res);
            }};
  }

  void Add(std::string method, std::string_view pattern, Access access, Bound handler);

  http::Router& router_;
  CallerCheck& callers_;
  AuditTrail& audit_;
  std::vector<std::string> open_paths_;  // the only routes a stranger may use
};

}  // namespace qv::api
