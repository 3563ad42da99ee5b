// Cloudflare Access: self-hosted applications, reusable policies, identity providers.
#include <fmt/core.h>

#include "cf/client.h"
#include "cf/client_call.h"
#include "cf/ids.h"

namespace qv::cf {
namespace {

// The lists are short (a handful of applications per account); the page bound only stops
// a misbehaving answer from looping forever.
constexpr int kAccessPerPage = 100;
// At 100 entries a page, 50 pages leave room for 5,000 entries in one listing.
constexpr int kAccessLastPage = 50;

}  // namespace

// Builds the path that the Access methods below start from. An empty id yields the collection
// ("/accounts/<account>/access/apps"), a non-empty one a single object
// ("/accounts/<account>/access/apps/<id>").
Result<std::string> Client::accessPath(std::string_view kind, std::string_view id) {
  // Has to run before account_id_ is read: when the client was built without an account id, this
  // looks one up and stores it, which may cost a request of its own.
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  std::string path = "/accounts/" + account_id_ + "/access/" + std::string(kind);
  if (id.empty()) return path;
  // The id is checked before it is joined to the path, so a malformed one fails here and no
  // request for the object is sent.
  if (auto ok = CheckAccessID(id); !ok) return std::unexpected(ok.error());
  return path + "/" + std::string(id);
}

// Runs call() and uses the HTTP status to mark a failure as kNotFound. The original error is kept
// and tagged, so its text still reaches the operator.
template <class T, class Body>
Status Client::callAccess(std::string_view method, const std::string& path, Body body, T* out) {
  // Stays 0 when no answer came, so a transport failure is not taken for a missing object.
  long status = 0;
  auto done = call(method, path, body, out, nullptr, &status);
  // Success is returned whatever the status; a 404 matters just when call() has failed.
  if (done || status != 404) return done;
  // Callers tell "gone behind our back" from other failures: a drift, not an outage.
  return Fail(Error::Tag(std::move(done.error()), ErrorKind::kNotFound));
}

// The account check and the path are done once for the whole listing; the lambda then adds the
// page, as in "/accounts/<account>/access/apps?per_page=100&page=2".
Result<std::vector<AccessApp>> Client::ListAccessApps() {
  auto path = accessPath("apps");
  if (!path) return std::unexpected(path.error());
  return listPages<AccessApp>(
      [&](int page) { return fmt::format("{}?per_page={}&page={}", *path, kAccessPerPage, page); },
      kAccessPerPage, kAccessLastPage);
}

Result<AccessApp> Client::GetAccessApp(std::string_view app_id) {
  auto path = accessPath("apps", app_id);
  if (!path) return std::unexpected(path.error());
  AccessApp app;
  // A nullptr body sends the request without a JSON document.
  if (auto ok = callAccess("GET", *path, nullptr, &app); !ok) return std::unexpected(ok.error());
  return app;
}

// Uses call() and not callAccess(): a creation names no existing object, so a 404 here does not
// mean that one is gone and gets no kNotFound tag.
Result<AccessApp> Client::CreateAccessApp(const AccessApp& app) {
  auto path = accessPath("apps");
  if (!path) return std::unexpected(path.error());
  // Kept in a local because call() takes a pointer to the document, which must outlive the
  // request.
  auto body = AccessAppBody(app);
  AccessApp created;
  if (auto ok = call("POST", *path, &body, &created); !ok) return std::unexpected(ok.error());
  return created;
}

// The PUT carries the whole application and not a difference, so `app` must hold the values to
// keep as well as the changed ones.
Result<AccessApp> Client::UpdateAccessApp(std::string_view app_id, const AccessApp& app) {
  auto path = accessPath("apps", app_id);
  if (!path) return std::unexpected(path.error());
  auto body = AccessAppBody(app);
  AccessApp updated;
  if (auto ok = callAccess("PUT", *path, &body, &updated); !ok) {
    return std::unexpected(ok.error());
  }
  return updated;
}

Status Client::DeleteAccessApp(std::string_view app_id) {
  auto path = accessPath("apps", app_id);
  if (!path) return std::unexpected(path.error());
  // The type is spelled out because T cannot be deduced from a null `out`; the answer's result is
  // dropped.
  return callAccess<nlohmann::json>("DELETE", *path, nullptr, nullptr);
}

Result<std::vector<AccessPolicy>> Client::ListAccessPolicies() {
  auto path = accessPath("policies");
  if (!path) return std::unexpected(path.error());
  return listPages<AccessPolicy>(
      [&](int page) { return fmt::format("{}?per_page={}&page={}", *path, kAccessPerPage, page); },
      kAccessPerPage, kAccessLastPage);
}

Result<AccessPolicy> Client::GetAccessPolicy(std::string_view policy_id) {
  auto path = accessPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  AccessPolicy policy;
  if (auto ok = callAccess("GET", *path, nullptr, &policy); !ok) {
    return std::unexpected(ok.error());
  }
  return policy;
}

// Returns the policy decoded from the answer, not a copy of the argument, so the caller sees what
// the service stored, its id included if the answer gives one.
Result<AccessPolicy> Client::CreateAccessPolicy(const AccessPolicy& policy) {
  auto path = accessPath("policies");
  if (!path) return std::unexpected(path.error());
  auto body = AccessPolicyBody(policy);
  AccessPolicy created;
  if (auto ok = call("POST", *path, &body, &created); !ok) return std::unexpected(ok.error());
  return created;
}

// As with applications, the full policy body is sent, and a 404 comes back as kNotFound so the
// caller can tell a vanished policy from an outage.
Result<AccessPolicy> Client::UpdateAccessPolicy(std::string_view policy_id,
                                                const AccessPolicy& policy) {
  auto path = accessPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  auto body = AccessPolicyBody(policy);
  AccessPolicy updated;
  if (auto ok = callAccess("PUT", *path, &body, &updated); !ok) {
    return std::unexpected(ok.error());
  }
  return updated;
}

Status Client::DeleteAccessPolicy(std::string_view policy_id) {
  auto path = accessPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  return callAccess<nlohmann::json>("DELETE", *path, nullptr, nullptr);
}

Result<std::vector<IdentityProvider>> Client::ListIdentityProviders() {
  auto path = accessPath("identity_providers");
  if (!path) return std::unexpected(path.error());
  return listPages<IdentityProvider>(
      [&](int page) { return fmt::format("{}?per_page={}&page={}", *path, kAccessPerPage, page); },
      kAccessPerPage, kAccessLastPage);
}

// Sends a fixed body and takes no settings from the caller. It does not look for an existing
// provider first; a caller that wants to avoid a second one checks ListIdentityProviders.
Result<IdentityProvider> Client::CreateOneTimePinProvider() {
  auto path = accessPath("identity_providers");
  if (!path) return std::unexpected(path.error());
  // json::object() makes "config" an empty object, {}, where a default-constructed value would be
  // sent as null.
  nlohmann::ordered_json body = {
      {"name", "One-time PIN login"}, {"type", "onetimepin"}, {"config", nlohmann::json::object()}};
  IdentityProvider created;
  if (auto ok = call("POST", *path, &body, &created); !ok) return std::unexpected(ok.error());
  return created;
}

}  // namespace qv::cf
