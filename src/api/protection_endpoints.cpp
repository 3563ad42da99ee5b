/*
 * Shows, sets and removes the login in front of one mapping. Each handler first resolves the
 * path's id to an existing mapping and stops if that helper has already answered. Show reads the
 * store directly, while Put and Delete go through the publisher's protection object; Show and Put
 * share one JSON shape for their answers.
 */
#include "api/protection_endpoints.h"

#include "api/error_status.h"
#include "api/request_parts.h"
#include "api/routes.h"
#include "core/messages.h"
#include "http/json_answer.h"
#include "publish/protection_rules.h"
#include "publish/publisher.h"

namespace qv::api {

namespace {

// Both branches must add the same seven keys, so that a client reads one shape whether or not a
// record exists.
JsonObject ProtectionJson(const std::optional<store::Protection>& p) {
  JsonObject view;
  if (!p) {
    view.Add("protected", false)
        .Add("emails", JsonArray())
        .Add("domains", JsonArray())
        .Add("session_duration", publish::kDefaultSessionDuration)
        .Add("app_id", "")
        .Add("policy_id", "")
        .Add("updated_at", "");
    return view;
  }
  view.Add("protected", true)
      .Add("emails", p->emails)
      .Add("domains", p->domains)
      .Add("session_duration", p->session_duration)
      .Add("app_id", p->app_id)
      .Add("policy_id", p->policy_id)
      .Add("updated_at", p->updated_at);
  return view;
}

// The mapping id of the path when that mapping exists; nullopt after answering.
std::optional<int64_t> MappingIDFromPath(store::Store& store, const http::Request& req,
                                         http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return std::nullopt;
  // The mapping itself is dropped; the lookup only proves that it exists, so that an unknown id
  // ends here and not in the protection calls.
  if (auto mapping = store.GetMapping(*id); !mapping) {
    AnswerLookupFailure(res, mapping.error(), msg::kMappingNotFound);
    return std::nullopt;
  }
  return id;
}

}  // namespace

void ProtectionEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/mappings/{id}/protection", this, &ProtectionEndpoints::Show);
  routes.LoggedIn("PUT", "/api/mappings/{id}/protection", this, &ProtectionEndpoints::Put);
  routes.LoggedIn("DELETE", "/api/mappings/{id}/protection", this, &ProtectionEndpoints::Delete);
}

void ProtectionEndpoints::Show(http::Request& req, http::Response& res) {
  auto id = MappingIDFromPath(store_, req, res);
  if (!id) return;
  auto p = store_.GetProtection(*id);
  // A missing record is the normal state of an unprotected mapping and is answered with 200; only
  // other store errors end the request.
  if (!p && !p.error().Is(ErrorKind::kNotFound)) return WriteError(res, p.error());
  http::WriteJSON(res, 200, ProtectionJson(p ? std::optional(*p) : std::nullopt));
}

void ProtectionEndpoints::Put(http::Request& req, http::Response& res) {
  auto id = MappingIDFromPath(store_, req, res);
  if (!id) return;
  publish::ProtectionRules input;
  if (!http::DecodeJSON(req, {{"emails", &input.emails},
                              {"domains", &input.domains},
                              {"session_duration", &input.session_duration}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  // Checked whole before anything is written here or at Cloudflare.
  auto rules = publish::CheckProtectionRules(input);
  if (!rules) return WriteError(res, rules.error(), 400);
  // Protect gets the checked rules rather than the raw input, and the answer is built from the
  // record it returns.
  auto stored = publisher_.protection().Protect(*id, *rules);
  if (!stored) return WriteError(res, stored.error(), 400);
  http::WriteJSON(res, 200, ProtectionJson(*stored));
}

void ProtectionEndpoints::Delete(http::Request& req, http::Response& res) {
  auto id = MappingIDFromPath(store_, req, res);
  if (!id) return;
  if (auto off = publisher_.protection().Unprotect(*id); !off) {
    return WriteError(res, off.error(), 400);
  }
  http::WriteOK(res);
}

}  // namespace qv::api
