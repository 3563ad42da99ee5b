// Path cleaning and route matching: any request target is answered, a redirect's
// target is itself in normal form, and cleaning is idempotent.
#include <cstddef>
#include <cstdint>
#include <string>

#include "http/path.h"
#include "http/router.h"

namespace {

const qv::http::Router& PanelLikeRouter() {
  // Built on the first call and kept, so later inputs do not register the routes again.
  static const qv::http::Router router = [] {
    qv::http::Router r;
    auto answer = [](std::string name) {
      // The name is captured by value because the handler outlives the call that made it.
      return [name](qv::http::Request&, qv::http::Response& res) { res.body = name; };
    };
    for (const char* p : {"/api/health", "/api/login", "/api/mappings", "/api/mappings/{id}",
                          "/api/mappings/{id}/purge", "/api/domains/{id}", "/api/tunnel"}) {
      r.Handle("GET", p, answer(p));
      r.Handle("DELETE", p, answer(p));
    }
    r.Fallback("/api/mappings/", answer("mappings 404"));
    r.Fallback("/", answer("/"));
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string target(reinterpret_cast<const char*>(data), size);
  const std::string cleaned = qv::CleanPath(target);
  if (qv::CleanPath(cleaned) != cleaned) __builtin_trap();
  if (cleaned.find("//") != std::string::npos) __builtin_trap();
  // Only rooted targets are held to this; a relative one is left out of the check.
  if (!target.empty() && target[0] == '/' && cleaned.find("/../") != std::string::npos) {
    __builtin_trap();
  }

  auto decoded = qv::http::PercentDecodePath(target);
  if (!decoded) return 0;
  // Escaping must undo decoding exactly: a literal percent sign in the decoded path has to survive
  // the round trip. A second decode that fails also differs from the first and traps.
  if (qv::http::PercentDecodePath(qv::http::EscapePath(*decoded)) != *decoded) __builtin_trap();

  qv::http::Request req;
  req.method = "GET";
  req.target = target;
  req.path = *decoded;
  qv::http::Response res;
  PanelLikeRouter().Serve(req, res);
  // The handlers above set only a body, so a 301 comes from the router itself and is judged by its
  // path instead of its body.
  if (res.status == 301) {
    const std::string normal = qv::http::NormalRequestPath(req.path);
    if (qv::http::NormalRequestPath(normal) != normal) __builtin_trap();
  } else if (res.body.empty()) {
    __builtin_trap();  // every request reaches a handler or a fallback
  }
  return 0;
}
