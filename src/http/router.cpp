#include "http/router.h"

#include "http/path.h"

namespace qv::http {

void Router::Handle(std::string pattern, Handler handler) {
  routes_.push_back({std::move(pattern), std::move(handler)});
}

const Router::Route* Router::Match(const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& route : routes_) {
    const std::string& p = route.pattern;
    bool matches = p.back() == '/' ? path.compare(0, p.size(), p) == 0 : path == p;
    if (matches && (best == nullptr || p.size() > best->pattern.size())) best = &route;
  }
  return best;
}

void Router::Serve(Request& req, Response& res) const {
  std::string normal = NormalRequestPath(req.path);
  if (normal != req.path) {
    std::string location = EscapePath(normal);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    Redirect(req, res, location, 301);
    return;
  }
  const Route* route = Match(req.path);
  if (route == nullptr) {
    res.status = 404;
    res.Set("Content-Type", "text/plain; charset=utf-8");
    res.body = "404 page not found\n";
    return;
  }
  route->handler(req, res);
}

void SetSecurityHeaders(Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "no-referrer");
  res.Set("Content-Security-Policy", kContentSecurityPolicy);
}

Handler WithSecurityHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    SetSecurityHeaders(res);
    next(req, res);
  };
}

void Redirect(const Request& req, Response& res, const std::string& location, unsigned status) {
  res.status = status;
  res.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.Set("Content-Type", "text/html; charset=utf-8");
    std::string escaped;
    for (char c : location) {
      switch (c) {
        case '<':
          escaped += "&lt;";
          break;
        case '>':
          escaped += "&gt;";
          break;
        case '&':
          escaped += "&amp;";
          break;
        case '"':
          escaped += "&#34;";
          break;
        case '\'':
          escaped += "&#39;";
          break;
        default:
          escaped += c;
      }
    }
    res.body = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace qv::http
