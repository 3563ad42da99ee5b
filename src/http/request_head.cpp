#include "http/request_head.h"

#include "core/text.h"
#include "http/beast_text.h"
#include "http/path.h"

namespace qv::http {

namespace bhttp = boost::beast::http;

namespace {

// The origin form of a request target: an absolute-form target ("http://host/x?y", as a
// proxy sends it) loses its scheme and authority. nullopt when the target is neither.
std::optional<std::string_view> OriginForm(std::string_view target) {
  if (!target.empty() && target.front() == '/') return target;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (target.size() < scheme.size() || !EqualFold(target.substr(0, scheme.size()), scheme)) {
      continue;
    }
    std::string_view rest = target.substr(scheme.size());
    size_t end = rest.find_first_of("/?");
    if (end == std::string_view::npos || rest[end] == '?') return std::nullopt;
    return rest.substr(end);
  }
  return std::nullopt;
}

// An escaped "/" would add a path segment only after decoding, so that a route or the
// path cleaning sees other segments than the client sent ("/api/tunnels/..%2F..%2Fx"
// cleans to "/x"); an escaped NUL ends a name early in whatever reads it as C text.
// No address of the panel needs either.
bool HasAmbiguousEscape(std::string_view path) {
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', i + 1)) {
    std::string_view escape = path.substr(i, 3);
    if (EqualFold(escape, "%2f") || escape == "%00") return true;
  }
  return false;
}

}  // namespace

std::optional<Request> RequestFromHead(const bhttp::request_header<>& head,
                                       const std::string& peer) {
  const std::string_view target = FromBeast(head.target());
  const bool server_wide = head.method() == bhttp::verb::options && target == "*";
  auto origin = server_wide ? std::optional<std::string_view>("*") : OriginForm(target);
  if (!origin) return std::nullopt;
  const std::string_view raw_path = origin->substr(0, origin->find('?'));
  if (HasAmbiguousEscape(raw_path)) return std::nullopt;
  auto path = PercentDecodePath(raw_path);
  if (!path) return std::nullopt;
  Request req;
  req.method = std::string(head.method_string());
  req.target = std::string(target);
  req.path = std::move(*path);
  if (size_t q = origin->find('?'); q != std::string_view::npos) {
    req.raw_query = std::string(origin->substr(q + 1));
  }
  req.peer = peer;
  for (const auto& field : head) {
    req.headers.Add(FromBeast(field.name_string()), FromBeast(field.value()));
  }
  return req;
}

}  // namespace qv::http
