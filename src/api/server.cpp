#include "api/server.h"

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

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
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

void MethodNotAllowed(http::Response& res) { http::WriteErr(res, 405, "method not allowed"); }

}  // namespace qv::api
