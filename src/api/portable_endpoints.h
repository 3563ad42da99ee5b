// The configuration as a portable document, and imports of one (or of a connector's
// config.yml) with a dry run first:
//   GET  /api/export   the document without secrets
//   POST /api/export   {"password", "secrets"}: with the tokens when asked, sessions only
//                      and the password asked again, as for the backup
//   POST /api/import   {"document": text or object, "confirm": bool}, or an export
//                      document itself; answers the dry run, or applies it when confirmed
#pragma once

#include "http/message.h"
#include "portable/importer.h"

namespace qv::store {
class Store;
}

namespace qv::api {

class PasswordGuard;
class Routes;

class PortableEndpoints {
 public:
  // All must outlive this.
  PortableEndpoints(store::Store& store, publish::Publisher& publisher, PasswordGuard& guard)
      : store_(store), guard_(guard), importer_(store, publisher) {}
  PortableEndpoints(const PortableEndpoints&) = delete;
  PortableEndpoints& operator=(const PortableEndpoints&) = delete;

  void Register(Routes& routes);

 private:
  void Export(http::Request& req, http::Response& res);
  void ExportWithSecrets(http::Request& req, http::Response& res);
  void Import(http::Request& req, http::Response& res);
  void Answer(http::Response& res, bool secrets);

  store::Store& store_;
  PasswordGuard& guard_;
  portable::Importer importer_;
};

}  // namespace qv::api
