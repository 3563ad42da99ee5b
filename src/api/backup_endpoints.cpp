/*
 * Sends a snapshot of the database as a file download to a session user who has confirmed the
 * password. The order matters: the snapshot is made only after the guard has accepted the attempt,
 * so a refused request never costs a copy.
 */
#include "api/backup_endpoints.h"

#include "api/password_guard.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/log_line.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "store/backup.h"
#include "store/store.h"

namespace qv::api {

void BackupEndpoints::Register(Routes& routes) {
  routes.SessionOnly("POST", "/api/backup", this, &BackupEndpoints::Download);
}

void BackupEndpoints::Download(http::Request& req, http::Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  std::string password;
  if (!http::DecodeJSON(req, {{"password", &password}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // The copy holds the API token, so the password is asked again, under the same
  // guessing limits as a login.
  auto attempt = guard_.Confirm(req, res, *user, password, "backup");
  // Confirm was given `res` and has already written the refusal, so nothing is added here.
  if (!attempt) return;
  attempt->passed(false);
  auto copy = store_.Snapshot();
  if (!copy) {
    // The cause goes to the log; the client gets a fixed message.
    LogLine("backup: " + copy.error().text());
    return http::WriteErr(res, 500, msg::kBackupFailed);
  }
  const std::string name = store::BackupFileName(NowSeconds());
  LogLine("backup: " + name + " downloaded by \"" + user->username + "\"");
  res.status = 200;
  res.Set("Content-Type", "application/vnd.sqlite3");
  res.Set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  // Keeps browsers and proxies from storing the database copy in their caches.
  res.Set("Cache-Control", "no-store");
  res.body = std::move(*copy);
}

}  // namespace qv::api
