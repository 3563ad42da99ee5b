// POST /api/backup: a consistent copy of the whole database for the operator to keep. The
// copy holds the Cloudflare token, so the password is asked again, under the same guessing
// limits as a login.
#pragma once

#include "http/message.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class PasswordGuard;
class Routes;

class BackupEndpoints {
 public:
  // Both must outlive this.
  BackupEndpoints(store::Store& store, PasswordGuard& guard) : store_(store), guard_(guard) {}
  BackupEndpoints(const BackupEndpoints&) = delete;
  BackupEndpoints& operator=(const BackupEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Download(http::Request& req, http::Response& res);

  store::Store& store_;
  PasswordGuard& guard_;
};

}  // namespace qv::api
