/*
 * Handles the stored Cloudflare credential and gathers the overview of the panel. Save proves a
 * token against Cloudflare with a temporary client and writes it only after that, so a refused
 * token leaves the stored credential in place. Overview combines one store read with the
 * connector's state and the service counts. Those two come from helpers that return an object in
 * every case, so only the store read can turn the overview into an error.
 */
#include "api/credential_endpoints.h"

#include "api/cf_json.h"
#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "cf/client.h"
#include "cf/ids.h"
#include "connector/manager.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "core/timestamp.h"
#include "http/json_answer.h"
#include "insight/health_monitor.h"
#include "store/store.h"

namespace qv::api {

namespace {

// How many enabled mappings' services answered ("up"), did not ("down") or wait for a
// check at their current address ("unknown"), and how many mappings are disabled ("off",
// never checked). Mappings that nobody will check soon wake the checker, as the service
// list does.
JsonObject ServiceCounts(store::Store& store, insight::HealthMonitor& health) {
  // When the mappings cannot be read, all four counts stay 0 and the overview is still answered.
  int64_t up = 0, down = 0, unknown = 0, off = 0;
  auto mappings = store.ListMappings();
  if (mappings) {
    // One snapshot serves the whole loop, so all mappings are judged against the same set of
    // results.
    const insight::HealthSnapshot snapshot = health.Snapshot();
    bool unseen = false;
    for (const auto& m : *mappings) {
      if (!m.enabled) {
        ++off;
        continue;
      }
      // Looked up by id and service together, so a result for a mapping's former address is not
      // counted for its new one.
      const insight::HealthEntry* entry = snapshot.At(m.id, m.service);
      // Only mappings without an entry are asked about, and the first unseen one settles it: the
      // checker is nudged at most once, after the loop.
      if (entry == nullptr) unseen = unseen || snapshot.Unseen(m.id, m.service);
      const std::string_view state = entry ? insight::StateName(entry->result.state) : "unknown";
      if (state == "up") {
        ++up;
      } else if (state == "down") {
        ++down;
      } else {
        // Takes both a missing entry and any state other than "up" or "down". With one disabled
        // mapping, one that is up and two without an entry, the counts are up 1, down 0, unknown
        // 2, off 1.
        ++unknown;
      }
    }
    if (unseen) health.Nudge();
  }
  JsonObject counts;
  counts.Add("up", up).Add("down", down).Add("unknown", unknown).Add("off", off);
  return counts;
}

// Whether a connector of this panel runs on this machine, started by the panel ("panel")
// or outside it ("external").
JsonObject ConnectorState(connector::Manager& connector) {
  // Asked once, so "running" and "managed_by" cannot disagree; the latter is "" when nothing runs.
  const auto running = connector.AlreadyRunning();
  JsonObject state;
  state.Add("running", running.has_value())
      .Add("managed_by", running ? running->managed_by : std::string());
  return state;
}

}  // namespace

void CredentialEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/credential", this, &CredentialEndpoints::Show);
  routes.LoggedIn("PUT", "/api/credential", this, &CredentialEndpoints::Save);
  routes.LoggedIn("POST", "/api/credential", this, &CredentialEndpoints::Save);
  routes.LoggedIn("GET", "/api/overview", this, &CredentialEndpoints::Overview);
}

void CredentialEndpoints::Show(http::Request&, http::Response& res) {
  auto credential = store_.GetCredential();
  if (!credential) {
    // Having no credential yet is a normal state and answers 200; other store failures are
    // reported as errors.
    if (credential.error().Is(ErrorKind::kNotFound)) {
      return http::WriteJSON(res, 200, JsonObject().Add("configured", false));
    }
    return WriteError(res, credential.error());
  }
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("configured", true)
                      .Add("api_token", store::MaskToken(credential->api_token))
                      .Add("account_id", credential->account_id)
                      .Add("verified_at", credential->verified_at));
}

void CredentialEndpoints::Save(http::Request& req, http::Response& res) {
  std::string token, account_id;
  if (!http::DecodeJSON(req, {{"api_token", &token}, {"account_id", &account_id}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Trimmed before the checks, so a token of blanks counts as empty and a pasted line break is not
  // stored.
  token = TrimSpace(token);
  account_id = TrimSpace(account_id);
  if (token.empty()) return http::WriteErr(res, 400, msg::kApiTokenEmpty);
  // The account id goes into Cloudflare request paths from now on.
  if (!account_id.empty() && !cf::IsHexID(account_id)) {
    return http::WriteErr(res, 400, cf::kBadAccountID);
  }
  // Built from the submitted values, not from the store, so the check concerns the new token.
  cf::Client client = cf::Client::New(token, account_id);
  if (auto verified = client.VerifyToken(); !verified) {
    return http::WriteErr(res, 400, FillMessage(msg::kTokenCheckFailed, {verified.error().text()}));
  }
  // The account is looked up only when the request names none; the id is then read back from the
  // same client, to be stored with the token.
  if (account_id.empty()) {
    if (auto ensured = client.EnsureAccountID(); !ensured) {
      return WriteError(res, ensured.error(), 400);
    }
    account_id = client.AccountID();
  }
  // One timestamp fills both time fields, so they are equal after a save.
  const std::string now = NowTimestamp();
  if (auto saved = store_.SetCredential({token, account_id, now, now}); !saved) {
    return WriteError(res, saved.error());
  }
  // The credential is already stored here, so a failed listing does not fail the request:
  // "accounts" is null and "ok" stays true.
  auto accounts = client.ListAccounts();
  JsonObject answer;
  answer.Add("ok", true).Add("account_id", account_id);
  if (accounts) {
    answer.Add("accounts", ToJsonList(*accounts));
  } else {
    answer.AddNull("accounts");
  }
  http::WriteJSON(res, 200, std::move(answer));
}

void CredentialEndpoints::Overview(http::Request& req, http::Response& res) {
  // The user comes from the session, not from anything the request's body or query says.
  auto overview = store_.ReadOverview(sessionFrom(req).user_id);
  if (!overview) return WriteError(res, overview.error());
  http::WriteJSON(
      res, 200,
      JsonObject()
          .Add("credential_configured", overview->credential_configured)
          .Add("domain_count", overview->domain_count)
          .Add("mapping_count", overview->mapping_count)
          .Add("remote_panel", JsonObject()
                                   .Add("enabled", overview->settings.remote_panel_enabled)
                                   .Add("hostname", overview->settings.remote_panel_hostname))
          .Add("must_change_password", overview->must_change_password)
          .Add("second_factor", overview->second_factor)
          .Add("connector", ConnectorState(connector_))
          .Add("services", ServiceCounts(store_, health_))
          .Add("listen", listen_));
}

}  // namespace qv::api
