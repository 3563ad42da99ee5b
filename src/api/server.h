// The API server: the route table, the session check and every endpoint handler.
#pragma once

#include <mutex>
#include <string>

#include "api/login_throttle.h"
#include "auth/session_manager.h"
#include "http/json_answer.h"
#include "http/message.h"
#include "http/router.h"
#include "http/static_files.h"
#include "store/store.h"

namespace qv::api {

inline constexpr char kVersion[] = "3.1.0";

struct ServerOptions {
  std::string listen;
  std::string data_dir;
};

class Server {
 public:
  Server(store::Store& store, auth::Manager& auth, const http::FileTree& web_fs,
         ServerOptions options);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The route table wrapped so that every answer carries the security headers.
  http::Handler Handler();
  // Logs the listening and data-dir lines, binds and serves; returns only on failure.
  [[nodiscard]] Status ListenAndServe();

  const std::string& Listen() const { return options_.listen; }

 private:
  using Request = http::Request;
  using Response = http::Response;
  using Method = void (Server::*)(Request&, Response&);

  // Route helpers: a protected route passes requireAuth first.
  http::Handler Open(Method method);
  http::Handler Protected(Method method);
  void requireAuth(Request& req, Response& res, Method next);

  // Accounts (auth_handlers.cpp).
  void handleHealth(Request& req, Response& res);
  void handleLogin(Request& req, Response& res);
  void handleLogout(Request& req, Response& res);
  void handleMe(Request& req, Response& res);
  void handleAccount(Request& req, Response& res);

  store::Store& store_;
  auth::Manager& auth_;
  const http::FileTree& web_fs_;
  const ServerOptions options_;
  LoginThrottle throttle_;
  std::mutex tunnel_mu_;  // held for the whole of the connector auto-start
};

// The session that requireAuth put into the request; user id 0 when there is none.
auth::Session sessionFrom(const http::Request& req);
// 405 {"error": "method not allowed"}.
void MethodNotAllowed(http::Response& res);

}  // namespace qv::api
