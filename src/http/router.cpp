/*
 * Picks the one answer for a request. A path out of normal form is redirected first; otherwise its
 * segments are compared with those of the routes, and among the most literal matches the request's
 * method decides between a handler and a 405. Paths without a route go to the longest fallback
 * prefix or get a plain 404. Patterns are split once, when added, so serving only splits the path.
 * Serving reads the tables without a lock, so they must be complete before the first request.
 */
#include "http/router.h"

#include <algorithm>

#include "http/json_answer.h"
#include "http/path.h"

namespace qv::http {

namespace {

// "/api/mappings/3/" → {"api", "mappings", "3", ""}: a trailing slash is an empty segment.
std::vector<std::string_view> Segments(std::string_view path) {
  // The segments are views into `path`, so its text must outlive them.
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  // Ends only after pushing what follows the last slash, so the list is never empty: "/" and ""
  // both give {""}.
  while (true) {
    const size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// The braces must enclose a name: "{}" counts as literal text.
bool IsPlaceholder(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// How literal a route is, segment by segment: literals before placeholders, so that a
// fixed path beside "{id}" wins.
std::vector<bool> Literalness(const std::vector<std::string>& segments) {
  std::vector<bool> out;
  for (const auto& s : segments) out.push_back(!IsPlaceholder(s));
  return out;
}

}  // namespace

void Router::Handle(std::string method, std::string_view pattern, Handler handler) {
  // Copied, because Segments returns views into text that belongs to the caller.
  std::vector<std::string> segments;
  for (auto s : Segments(pattern)) segments.emplace_back(s);
  routes_.push_back(
      {std::move(method), std::string(pattern), std::move(segments), std::move(handler)});
}

void Router::Fallback(std::string prefix, Handler handler) {
  // Built before the next line moves `prefix` away.
  std::string route = prefix + "*";
  fallbacks_.push_back({std::move(prefix), std::move(route), std::move(handler)});
}

std::vector<Router::RouteName> Router::Routes() const {
  std::vector<RouteName> out;
  for (const auto& r : routes_) out.push_back({r.method, r.pattern});
  return out;
}

bool Router::Matches(const Route& route, const std::vector<std::string_view>& path,
                     std::vector<std::pair<std::string, std::string>>* params) {
  // Equal counts keep the index valid in both lists below.
  if (route.segments.size() != path.size()) return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string& want = route.segments[i];
    // "/api/mappings/" ends in an empty segment, so "/api/mappings/{id}" does not take it.
    if (IsPlaceholder(want) ? path[i].empty() : want != path[i]) return false;
  }
  // Filled only after a full match, so a failed try leaves `params` as it was.
  if (params != nullptr) {
    params->clear();
    for (size_t i = 0; i < path.size(); ++i) {
      const std::string& want = route.segments[i];
      if (IsPlaceholder(want)) params->emplace_back(want.substr(1, want.size() - 2), path[i]);
    }
  }
  return true;
}

void Router::Serve(Request& req, Response& res) const {
  std::string normal = NormalRequestPath(req.path);
  if (normal != req.path) {
    // `req.path` is already decoded, so it is escaped again for the header; the query was never
    // decoded and is appended as it came.
    std::string location = EscapePath(normal);
    if (!req.raw_query.empty()) location += "?" + req.raw_query;
    Redirect(req, res, location, 301);
    return;
  }
  const auto path = Segments(req.path);
  // Only the most literal routes that take the path count, whatever their method: a
  // fixed path beside "{id}" ("/api/domains/lookup") is a resource of its own, so a
  // method it lacks is refused rather than handed to "{id}".
  std::vector<const Route*> matching;
  std::vector<bool> most_literal;
  for (const auto& route : routes_) {
    if (!Matches(route, path, nullptr)) continue;
    matching.push_back(&route);
    // Vectors compare from the left with true above false, so the earliest difference decides: for
    // "/a/b/c", "/a/b/{x}" (1,1,0) beats "/a/{y}/c" (1,0,1). The empty start value ranks below
    // every route.
    most_literal = std::max(most_literal, Literalness(route.segments));
  }
  const Route* best = nullptr;
  const Route* shape = nullptr;  // one of the routes that count, whatever its method
  std::vector<std::string_view> allowed;
  for (const Route* route : matching) {
    if (Literalness(route->segments) != most_literal) continue;
    if (shape == nullptr) shape = route;
    // Of two routes with the same method and literalness, the one added first wins.
    if (route->method == req.method) {
      best = route;
      break;
    }
    // "/x/{a}" and "/x/{b}" are equally literal, so one method can come up twice.
    if (std::ranges::find(allowed, route->method) == allowed.end()) {
      allowed.push_back(route->method);
    }
  }
  if (best != nullptr) {
    // Matched again, now to collect the parameters, which the first pass skipped for the
    // candidates.
    Matches(*best, path, &req.path_params);
    req.route = best->pattern;
    return best->handler(req, res);
  }
  if (!allowed.empty()) {
    // `shape` is not null here: it is set before anything enters `allowed`.
    req.route = shape->pattern;
    std::string allow;
    for (auto m : allowed) allow += (allow.empty() ? "" : ", ") + std::string(m);
    return refuse_ ? refuse_(req, res, allow) : AnswerMethodNotAllowed(res, allow);
  }
  ServeUnrouted(req, res);
}

void Router::ServeUnrouted(Request& req, Response& res) const {
  const Prefix* best = nullptr;
  for (const auto& f : fallbacks_) {
    // Strictly longer, so of two equal prefixes the first added stays. With "/" and "/api/", the
    // path "/api/x" goes to "/api/".
    if (req.path.starts_with(f.prefix) &&
        (best == nullptr || f.prefix.size() > best->prefix.size())) {
      best = &f;
    }
  }
  if (best != nullptr) {
    req.route = best->route;
    return best->handler(req, res);
  }
  res.status = 404;
  res.Set("Content-Type", "text/plain; charset=utf-8");
  res.body = "404 page not found\n";
}

void AnswerMethodNotAllowed(Response& res, std::string_view allow) {
  res.Set("Allow", allow);
  WriteErr(res, 405, "method not allowed");
}

void SetSecurityHeaders(Response& res) {
  res.Set("X-Content-Type-Options", "nosniff");
  res.Set("X-Frame-Options", "DENY");
  res.Set("Referrer-Policy", "no-referrer");
  res.Set("Content-Security-Policy", kContentSecurityPolicy);
}

Handler WithSecurityHeaders(Handler next) {
  return [next = std::move(next)](Request& req, Response& res) {
    // Set before `next` runs, so they are already on `res` when the handler starts.
    SetSecurityHeaders(res);
    next(req, res);
  };
}

void Redirect(const Request& req, Response& res, const std::string& location, unsigned status) {
  res.status = status;
  res.Set("Location", location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.Set("Content-Type", "text/html; charset=utf-8");
    // The location can carry the client's own query text, so characters with a meaning in HTML are
    // replaced before it enters the attribute.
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
