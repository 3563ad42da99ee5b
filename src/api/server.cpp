#include "api/server.h"

#include <charconv>

#include "core/log.h"
#include "http/server.h"

namespace qv::api {

Server::Server(store::Store& store, auth::Manager& auth, const http::FileTree& web_fs,
               ServerOptions options)
    : store_(store), auth_(auth), web_fs_(web_fs), options_(std::move(options)) {}

http::Handler Server::Open(Method method) {
  return [this, method](Request& req, Response& res) { (this->*method)(req, res); };
}

http::Handler Server::Protected(Method method) {
  return [this, method](Request& req, Response& res) { requireAuth(req, res, method); };
}

http::Handler Server::Handler() {
  auto router = std::make_shared<http::Router>();
  router->Handle("/api/health", Open(&Server::handleHealth));
  router->Handle("/api/login", Open(&Server::handleLogin));
  router->Handle("/api/logout", Protected(&Server::handleLogout));
  router->Handle("/api/me", Protected(&Server::handleMe));
  router->Handle("/api/account", Protected(&Server::handleAccount));
  router->Handle("/api/credential", Protected(&Server::handleCredential));
  router->Handle("/api/overview", Protected(&Server::handleOverview));
  router->Handle("/api/domains", Protected(&Server::handleDomains));
  router->Handle("/api/domains/", Protected(&Server::handleDomainSub));
  router->Handle("/api/mappings", Protected(&Server::handleMappings));
  router->Handle("/api/mappings/", Protected(&Server::handleMappingSub));
  router->Handle("/", http::SpaHandler(web_fs_));
  return http::WithSecurityHeaders(
      [router](Request& req, Response& res) { router->Serve(req, res); });
}

void Server::requireAuth(Request& req, Response& res, Method next) {
  auto session = auth_.Get(auth::TokenFromRequest(req));
  if (!session) return http::WriteErr(res, 401, "未登录");
  req.session = *session;
  (this->*next)(req, res);
}

Status Server::ListenAndServe() {
  Log("Quorvane listening on http://{}", options_.listen);
  Log("data dir: {}", options_.data_dir);
  http::HttpServer server(Handler());
  if (auto bound = server.Listen(options_.listen); !bound) return bound;
  return server.Serve();
}

auth::Session sessionFrom(const http::Request& req) {
  if (const auto* s = std::any_cast<auth::Session>(&req.session)) return *s;
  return {};
}

namespace {

// The length of the white-space character (ASCII or Unicode, as an input method may
// type U+3000) that `s` begins with, or 0.
size_t LeadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && s.size() >= 2 && (s[1] == '\x85' || s[1] == '\xA0')) return 2;
  if (s.size() < 3) return 0;
  unsigned code = (c & 0x0Fu) << 12 | (unsigned(s[1]) & 0x3Fu) << 6 | (unsigned(s[2]) & 0x3Fu);
  if ((c & 0xF0) != 0xE0) return 0;
  bool space = code == 0x1680 || (code >= 0x2000 && code <= 0x200A) || code == 0x2028 ||
               code == 0x2029 || code == 0x202F || code == 0x205F || code == 0x3000;
  return space ? 3 : 0;
}

// The length of the white-space character that `s` ends with, or 0.
size_t TrailingSpace(std::string_view s) {
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    if (LeadingSpace(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  while (size_t n = LeadingSpace(s)) s.remove_prefix(n);
  while (size_t n = TrailingSpace(s)) s.remove_suffix(n);
  return std::string(s);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  }
  return out;
}

bool BelongsTo(std::string_view hostname, std::string_view domain) {
  std::string h = ToLower(hostname), d = ToLower(domain);
  return h == d || (h.size() > d.size() && h.compare(h.size() - d.size(), d.size(), d) == 0 &&
                    h[h.size() - d.size() - 1] == '.');
}

std::vector<std::string> SubPathSegments(std::string_view path, std::string_view prefix) {
  std::string_view rest = path.substr(std::min(prefix.size(), path.size()));
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::vector<std::string> parts;
  size_t i = 0;
  while (true) {
    size_t j = rest.find('/', i);
    parts.emplace_back(rest.substr(i, j == std::string_view::npos ? j : j - i));
    if (j == std::string_view::npos) return parts;
    i = j + 1;
  }
}

std::optional<int64_t> ParseID(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t id = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
  return id;
}

void MethodNotAllowed(http::Response& res) { http::WriteErr(res, 405, "method not allowed"); }

}  // namespace qv::api
