// How the endpoint groups add their routes to the route table: by method and path pattern,
// each either open to anyone or behind the session check. A route behind the check answers
// 401 "未登录" without a live session (cookie or bearer token); with one, the request
// carries its caller into the handler.
#pragma once

#include <functional>
#include <initializer_list>
#include <set>
#include <string>
#include <string_view>

#include "http/message.h"

namespace qv::auth {
class Manager;
}
namespace qv::http {
class Router;
}

namespace qv::api {

class Routes {
 public:
  // Adds to `router`, which must not outlive `sessions`.
  Routes(http::Router& router, auth::Manager& sessions) : router_(router), sessions_(sessions) {}
  Routes(const Routes&) = delete;
  Routes& operator=(const Routes&) = delete;

  void WithoutLogin(std::string method, std::string_view pattern, http::Handler handler);
  void LoggedIn(std::string method, std::string_view pattern, http::Handler handler);

  // The same for a member function of an endpoint group, which must outlive the router.
  template <class Group>
  using Member = void (Group::*)(http::Request&, http::Response&);
  template <class Group>
  void WithoutLogin(std::string method, std::string_view pattern, Group* group,
                    Member<Group> handler) {
    WithoutLogin(std::move(method), pattern, Bind(group, handler));
  }
  template <class Group>
  void LoggedIn(std::string method, std::string_view pattern, Group* group,
                Member<Group> handler) {
    LoggedIn(std::move(method), pattern, Bind(group, handler));
  }

  // What the API answers off its routes, set once the routes are in: a method a path does
  // not take is 405 with Allow, and a path below one of `resources` ("/api/mappings/")
  // that no route takes is 404; either is 401 first for a stranger, except on the open
  // routes. A stranger thus learns which methods a route takes only after logging in.
  void AnswerOffRoute(std::initializer_list<const char*> resources);

 private:
  template <class Group>
  static http::Handler Bind(Group* group, Member<Group> handler) {
    return [group, handler](http::Request& req, http::Response& res) {
      (group->*handler)(req, res);
    };
  }

  http::Router& router_;
  auth::Manager& sessions_;
  std::set<std::string, std::less<>> open_paths_;  // the only routes a stranger may use
};

}  // namespace qv::api
