#include "api/routes.h"

#include "auth/session_manager.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "http/router.h"
#include "http/session_cookie.h"

namespace qv::api {

namespace {

bool HasSession(auth::Manager& sessions, const http::Request& req) {
  return sessions.Get(http::SessionToken(req, auth::kCookieName)).has_value();
}

}  // namespace

void Routes::WithoutLogin(std::string method, std::string_view pattern, http::Handler handler) {
  open_paths_.emplace(pattern);
  router_.Handle(std::move(method), pattern, std::move(handler));
}

void Routes::LoggedIn(std::string method, std::string_view pattern, http::Handler handler) {
  router_.Handle(std::move(method), pattern,
                 [&sessions = sessions_, next = std::move(handler)](http::Request& req,
                                                                     http::Response& res) {
                   auto session = sessions.Get(http::SessionToken(req, auth::kCookieName));
                   if (!session) return http::WriteErr(res, 401, msg::kNotLoggedIn);
                   req.caller = {.user_id = session->user_id, .username = session->username};
                   next(req, res);
                 });
}

void Routes::AnswerOffRoute(std::initializer_list<const char*> resources) {
  router_.OnMethodNotAllowed([&sessions = sessions_, open = open_paths_](
                                 http::Request& req, http::Response& res, std::string_view allow) {
    if (!open.contains(req.path) && !HasSession(sessions, req)) {
      return http::WriteErr(res, 401, msg::kNotLoggedIn);
    }
    http::AnswerMethodNotAllowed(res, allow);
  });
  for (const char* resource : resources) {
    router_.Fallback(resource, [&sessions = sessions_](http::Request& req, http::Response& res) {
      if (!HasSession(sessions, req)) return http::WriteErr(res, 401, msg::kNotLoggedIn);
      http::WriteErr(res, 404, "not found");
    });
  }
}

}  // namespace qv::api
