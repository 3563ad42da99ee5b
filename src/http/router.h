// The route table: each route is a method and a path pattern whose segments are literals
// or "{name}" placeholders; paths no route matches go to the fallback of their longest
// prefix. A path that routes match under other methods only is answered 405 with Allow.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/handler.h"
#include "http/message.h"

namespace qv::http {

class Router {
 public:
  // Adds the handler of `method` for `pattern` ("/api/mappings/{id}/purge"): "{name}"
  // matches one non-empty segment, which the handler reads with req.PathParam("name").
  // Not thread-safe: build before serving.
  void Handle(std::string method, std::string_view pattern, Handler handler);
  // The handler for the paths under `prefix` (ending in "/") that no route matches; the
  // longest prefix wins. Without one such paths answer 404 in plain text.
  void Fallback(std::string prefix, Handler handler);
  // Replaces the 405 answer: `refuse` runs with the methods the path takes ("GET, POST")
  // and answers instead (it may, say, ask for a login first).
  using Refusal = std::function<void(Request&, Response&, std::string_view allow)>;
  void OnMethodNotAllowed(Refusal refuse) { refuse_ = std::move(refuse); }

  struct RouteName {
    std::string method;
    std::string pattern;
  };
  // Every route in the order added.
  std::vector<RouteName> Routes() const;

  // Answers a request: a path that is not in normal form is redirected (301, query
  // kept); of the routes that take the path, only the most literal ones count (a fixed
  // segment beats "{name}" whatever the method): the one of the request's method runs,
  // else 405 {"error": "method not allowed"} with their methods in Allow; any other path
  // goes to its fallback. Safe to call concurrently.
  void Serve(Request& req, Response& res) const;

 private:
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<std::string> segments;  // "{name}" for a placeholder
    Handler handler;
  };
  struct Prefix {
    std::string prefix;
    std::string route;  // prefix + "*", the class of the requests it takes
    Handler handler;
  };
  // Whether `route` takes `path` (split into segments); fills `params` when it does.
  static bool Matches(const Route& route, const std::vector<std::string_view>& path,
                      std::vector<std::pair<std::string, std::string>>* params);
  void ServeUnrouted(Request& req, Response& res) const;

  std::vector<Route> routes_;
  std::vector<Prefix> fallbacks_;
  Refusal refuse_;
};

// 405 {"error": "method not allowed"} with Allow: `allow`.
void AnswerMethodNotAllowed(Response& res, std::string_view allow);

// The console's pages run only the panel's own scripts (files, no inline code) and
// styles, load images only from the panel or data: URLs, and can be framed, re-based or
// submitted nowhere else. Trusted Types are required and no policy may be made: the
// console builds its rows from templates and text, never by assigning HTML strings, so
// any such assignment (an injection, or a slip in the console) fails instead of parsing.
inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; script-src 'self'; img-src 'self' data:; frame-ancestors 'none'; "
    "base-uri 'none'; form-action 'self'; require-trusted-types-for 'script'; "
    "trusted-types 'none'";

// Sets X-Content-Type-Options, X-Frame-Options, Referrer-Policy and the
// Content-Security-Policy on `res`.
void SetSecurityHeaders(Response& res);
// Wraps `next` so that every answer carries the security headers.
Handler WithSecurityHeaders(Handler next);
// Answers with a permanent or temporary redirect and a short HTML body for GET/HEAD.
void Redirect(const Request& req, Response& res, const std::string& location, unsigned status);

}  // namespace qv::http
