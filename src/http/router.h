// The route table: exact patterns, subtree patterns ending in "/", "/" as the fallback;
// the longest matching pattern wins. Methods are left to the handlers.
#pragma once

#include <string>
#include <vector>

#include "http/message.h"

namespace qv::http {

class Router {
 public:
  // Adds a route; `pattern` starts with "/". Not thread-safe: build before serving.
  void Handle(std::string pattern, Handler handler);
  // Answers a request: a path that is not in normal form is redirected (301, query
  // kept); otherwise the most specific route's handler runs. Safe to call concurrently.
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string pattern;
    Handler handler;
  };
  const Route* Match(const std::string& path) const;

  std::vector<Route> routes_;
};

// The console's pages run only the panel's own scripts and styles, load images only from
// the panel or data: URLs, and can be framed, re-based or submitted nowhere else.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'self'";

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy and the
// Content-Security-Policy on `res`.
void SetSecurityHeaders(Response& res);
// Wraps `next` so that every answer carries the security headers.
Handler WithSecurityHeaders(Handler next);
// Answers with a permanent or temporary redirect and a short HTML body for GET/HEAD.
void Redirect(const Request& req, Response& res, const std::string& location, unsigned status);

}  // namespace qv::http
