// Cloudflare Notifications (alerting v3): notification policies and webhook destinations.
#include "cf/client.h"
#include "cf/client_call.h"
#include "cf/ids.h"
#include "core/messages.h"

namespace qv::cf {
namespace {

// Creations answer only {"id": …}.
struct CreatedID {
  // Empty means that the answer gave no usable id; NewID turns that into a failure.
  std::string id;
};

// An object whose id is missing or is not a string, such as {"id": 7}, decodes without an error
// and leaves the id empty, so NewID reports it with its own message.
void from_json(const nlohmann::json& j, CreatedID& out) {
  if (!j.is_object()) (void)j.get<nlohmann::json::object_t>();  // throws the decoder's error
  if (auto id = j.find("id"); id != j.end() && id->is_string()) out.id = id->get<std::string>();
}

// A creation whose answer names no id left something at Cloudflare the panel cannot find
// again: worth telling apart from a refusal.
Result<std::string> NewID(CreatedID created) {
  // Also reached when the envelope says success but has no result, since call() then leaves
  // `created` untouched.
  if (created.id.empty()) return Fail(msg::kCloudAnswerMissingId);
  // The move is explicit because a member of a parameter, unlike the parameter itself, is not
  // moved implicitly on return.
  return std::move(created.id);
}

}  // namespace

// The counterpart of accessPath, with the alerting id check. `kind` may span several segments:
// "destinations/webhooks" with an id gives
// "/accounts/<account>/alerting/v3/destinations/webhooks/<id>".
Result<std::string> Client::alertingPath(std::string_view kind, std::string_view id) {
  // Comes first because it may fill in account_id_, which the next line reads.
  if (auto ok = requireAccount(); !ok) return std::unexpected(ok.error());
  std::string path = "/accounts/" + account_id_ + "/alerting/v3/" + std::string(kind);
  if (id.empty()) return path;
  if (auto ok = CheckAlertID(id); !ok) return std::unexpected(ok.error());
  return path + "/" + std::string(id);
}

// One request without paging, unlike the Access lists. A null result leaves the vector empty and
// counts as success.
Result<std::vector<AlertPolicy>> Client::ListAlertPolicies() {
  auto path = alertingPath("policies");
  if (!path) return std::unexpected(path.error());
  std::vector<AlertPolicy> policies;
  if (auto ok = call("GET", *path, nullptr, &policies); !ok) return std::unexpected(ok.error());
  return policies;
}

Result<AlertPolicy> Client::GetAlertPolicy(std::string_view policy_id) {
  auto path = alertingPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  AlertPolicy policy;
  // Shares callAccess with the Access objects, so a policy deleted elsewhere comes back as
  // kNotFound.
  if (auto ok = callAccess("GET", *path, nullptr, &policy); !ok) {
    return std::unexpected(ok.error());
  }
  return policy;
}

// Returns the id alone; a caller that needs the stored policy fetches it with GetAlertPolicy. A
// failure from NewID differs from one of call(): the service had already accepted the creation, so
// repeating it may create a second policy.
Result<std::string> Client::CreateAlertPolicy(const AlertPolicy& policy) {
  auto path = alertingPath("policies");
  if (!path) return std::unexpected(path.error());
  auto body = AlertPolicyBody(policy);
  CreatedID created;
  if (auto ok = call("POST", *path, &body, &created); !ok) return std::unexpected(ok.error());
  return NewID(std::move(created));
}

Status Client::UpdateAlertPolicy(std::string_view policy_id, const AlertPolicy& policy) {
  auto path = alertingPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  auto body = AlertPolicyBody(policy);
  // The result is not decoded, so success says that the service accepted the change and gives
  // nothing of what it stored.
  return callAccess<nlohmann::json>("PUT", *path, &body, nullptr);
}

Status Client::DeleteAlertPolicy(std::string_view policy_id) {
  auto path = alertingPath("policies", policy_id);
  if (!path) return std::unexpected(path.error());
  return callAccess<nlohmann::json>("DELETE", *path, nullptr, nullptr);
}

Result<std::vector<WebhookDestination>> Client::ListWebhookDestinations() {
  auto path = alertingPath("destinations/webhooks");
  if (!path) return std::unexpected(path.error());
  std::vector<WebhookDestination> hooks;
  if (auto ok = call("GET", *path, nullptr, &hooks); !ok) return std::unexpected(ok.error());
  return hooks;
}

Result<std::string> Client::CreateWebhookDestination(std::string_view name, std::string_view url,
                                                     std::string_view secret) {
  auto path = alertingPath("destinations/webhooks");
  if (!path) return std::unexpected(path.error());
  nlohmann::ordered_json body = {{"name", name}, {"url", url}};
  // Without a secret the key is left out altogether, which differs from sending an empty string.
  if (!secret.empty()) body["secret"] = secret;
  CreatedID created;
  if (auto ok = call("POST", *path, &body, &created); !ok) return std::unexpected(ok.error());
  // As for policies, a missing id is a failure although the destination may already exist.
  return NewID(std::move(created));
}

// There is no update for destinations here; changing one means deleting it and creating another,
// which gets a new id.
Status Client::DeleteWebhookDestination(std::string_view webhook_id) {
  auto path = alertingPath("destinations/webhooks", webhook_id);
  if (!path) return std::unexpected(path.error());
  return callAccess<nlohmann::json>("DELETE", *path, nullptr, nullptr);
}

}  // namespace qv::cf
