/*
 * Serves the configuration as a download and takes a configuration back in. Both export handlers
 * end in Answer, which builds the document with or without secrets; the variant that can include
 * them first has the password confirmed. Import parses the body and then plans or applies it,
 * answering either way with the same kind of report.
 */
#include "api/portable_endpoints.h"

#include "api/error_status.h"
#include "api/password_guard.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/log_line.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

void PortableEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/export", this, &PortableEndpoints::Export);
  // Shares its path with the plain export but not its access: an API token may fetch the plain
  // document, yet gets 403 here.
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
  // Confirm was handed res, so a refusal adds nothing to it here and no document is built.
  if (!attempt) return;
  attempt->passed(false);
  if (secrets) LogLine("export: with secrets, by \"" + user->username + "\"");
  Answer(res, secrets);
}

void PortableEndpoints::Answer(http::Response& res, bool secrets) {
  auto document = portable::ExportDocumentText(store_, secrets);
  if (!document) {
    // The detail goes to the log alone; the client sees a general message with 500.
    LogLine("export: " + document.error().text());
    return http::WriteErr(res, 500, msg::kExportFailed);
  }
  http::WriteJSONText(res, 200, std::move(*document));
  res.Set("Content-Disposition", "attachment; filename=\"quorvane-export.json\"");
}

void PortableEndpoints::Import(http::Request& req, http::Response& res) {
  auto request = portable::ReadImportBody(req.body);
  if (!request) return WriteError(res, request.error());
  const bool confirm = request->confirm;
  auto report = confirm ? importer_.Apply(request->source) : importer_.Plan(request->source);
  if (!report) {
    LogLine("import: " + report.error().text());
    return WriteError(res, report.error());
  }
  // A dry run that succeeds leaves no log line here, while a failure of either kind was logged
  // above.
  if (confirm) {
    LogLine("import: " + std::to_string(report->rows.size()) + " rows of a " + report->format +
            " applied");
  }
  http::WriteJSONText(res, 200, portable::ReportText(*report));
}

}  // namespace qv::api
