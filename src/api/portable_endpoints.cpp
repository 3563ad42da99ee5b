#include "api/portable_endpoints.h"

#include "api/error_status.h"
#include "api/password_guard.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/json_fields.h"
#include "core/log.h"
#include "core/messages.h"
#include "http/json_tree_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

// The import in a request body: the document as text (a file the console read), as an
// object, or the body itself when it is an export document.
Result<portable::ImportSource> SourceOf(const Json& body) {
  auto document = body.find("document");
  if (document == body.end()) {
    if (body.contains("format")) return portable::ReadExportDocument(body);
    return Invalid(msg::kImportBodyMissing);
  }
  if (document->is_string()) return portable::ReadImportText(document->get<std::string>());
  if (document->is_object()) return portable::ReadExportDocument(*document);
  return Invalid(msg::kImportBodyMissing);
}

}  // namespace

void PortableEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/export", this, &PortableEndpoints::Export);
  routes.SessionOnly("POST", "/api/export", this, &PortableEndpoints::ExportWithSecrets);
  routes.LoggedIn("POST", "/api/import", this, &PortableEndpoints::Import);
}

void PortableEndpoints::Export(http::Request&, http::Response& res) { Answer(res, false); }

void PortableEndpoints::ExportWithSecrets(http::Request& req, http::Response& res) {
  auto user = store_.GetUserByID(sessionFrom(req).user_id);
  if (!user) return http::WriteErr(res, 401, msg::kUserMissing);
  std::string password;
  bool secrets = false;
  if (!http::DecodeJSON(req, {{"password", &password}, {"secrets", &secrets}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // The tokens leave the panel only for the operator who types the password again.
  auto attempt = guard_.Confirm(req, res, *user, password, "export");
  if (!attempt) return;
  attempt->passed(false);
  if (secrets) Log("export: with secrets, by \"{}\"", user->username);
  Answer(res, secrets);
}

void PortableEndpoints::Answer(http::Response& res, bool secrets) {
  auto document = portable::ExportDocument(store_, secrets);
  if (!document) {
    Log("export: {}", document.error().text());
    return http::WriteErr(res, 500, msg::kExportFailed);
  }
  http::WriteJSON(res, 200, *document);
  res.Set("Content-Disposition", "attachment; filename=\"quorvane-export.json\"");
}

void PortableEndpoints::Import(http::Request& req, http::Response& res) {
  auto body = ParseFirstJsonValue(req.body);
  if (!body || !body->is_object()) return http::WriteErr(res, 400, http::kInvalidRequest);
  bool confirm = false;
  if (auto c = body->find("confirm"); c != body->end()) {
    if (!c->is_boolean()) return http::WriteErr(res, 400, http::kInvalidRequest);
    confirm = c->get<bool>();
  }
  auto source = SourceOf(*body);
  if (!source) return WriteError(res, source.error());
  auto report = confirm ? importer_.Apply(*source) : importer_.Plan(*source);
  if (!report) {
    Log("import: {}", report.error().text());
    return WriteError(res, report.error());
  }
  if (confirm) {
    Log("import: {} rows of a {} applied", report->rows.size(), report->format);
  }
  http::WriteJSON(res, 200, portable::ReportJson(*report));
}

}  // namespace qv::api
