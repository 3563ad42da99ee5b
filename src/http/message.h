// The request and response handed to handlers, independent of the wire code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/headers.h"

namespace qv::http {

// Who sent a request, as the session check found them: what the handlers behind it read.
struct Caller {
  int64_t user_id = 0;  // 0 when the request passed no session check
  std::string username;
  std::string token_name;  // set when an API token, not a session, vouched for the caller
  bool read_only = false;  // the token's scope allows reading (GET, HEAD) only
};

struct Request {
  std::string method;     // "GET", "POST", ...
  std::string target;     // the request target as sent
  std::string path;       // percent-decoded path of the target
  std::string raw_query;  // the text after "?", undecoded
  Headers headers;
  std::string body;
  std::string peer;  // the connection's peer address, "host:port" or "[v6]:port"
  bool tls = false;  // arrived over TLS that this server terminated
  Caller caller;     // set by the session check for the handlers behind it
  // The values of the route pattern's "{name}" segments, set by the router.
  std::vector<std::pair<std::string, std::string>> path_params;
  // What took the request, set by the router for counting requests by a bounded class:
  // the route pattern ("/api/mappings/{id}"), or a fallback's prefix and "*"; empty when
  // nothing did (a redirect to the path's normal form). Points into the router.
  std::string_view route;

  // The first value of header `name`, or "" when absent.
  std::string_view Header(std::string_view name) const { return headers.Get(name); }
  // The path segment that the route's "{name}" matched, or "" when there is none.
  std::string_view PathParam(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  // Replaces every header `name` with one holding `value`.
  void Set(std::string_view name, std::string_view value) { headers.Set(name, value); }
  // Adds a header `name`, keeping those of that name already there (Set-Cookie).
  void Add(std::string_view name, std::string_view value) { headers.Add(name, value); }
};

}  // namespace qv::http
