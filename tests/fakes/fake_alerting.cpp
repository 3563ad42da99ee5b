// Cloudflare Notifications of an account (alerting v3): notification policies, webhook
// destinations, the delivery mechanisms the account may use and the alert types.
#include <fmt/core.h>

#include <algorithm>

#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

// The service's own codes for these refusals were not found; these are illustrative.
constexpr int kAlertingInvalid = 17000;
constexpr int kAlertingNotFound = 17001;

// The alert types an account can make policies of here; the service knows many more.
const std::vector<std::string>& AlertTypes() {
  static const std::vector<std::string> types = {"tunnel_health_event", "tunnel_update_event",
                                                 "http_alert_origin_error"};
  return types;
}

// One code serves all bad bodies, so the message alone says which rule was broken.
Reply AlertingInvalid(const std::string& why) { return Refuse(400, kAlertingInvalid, why); }

Reply AlertingNotFound(const std::string& what) {
  return Refuse(404, kAlertingNotFound, what + " not found");
}

// The envelope without a result, as deletions answer.
Reply EnvelopeOnly() {
  Reply reply = Ok(nullptr);
  reply.body.erase("result");
  return reply;
}

// Gives a pointer into the list, good until the list next changes. An object of another account
// counts as not found.
FakeAccessObject* FindAlerting(std::vector<FakeAccessObject>& list, const std::string& account,
                       const std::string& id) {
  for (auto& o : list) {
    if (o.id == id && o.account_id == account) return &o;
  }
  return nullptr;
}

// An absent key, a value that is not a string and an empty string all count as missing. The tests
// run in this order because the const operator[] needs the key to exist.
bool HasText(const nlohmann::json& body, const char* key) {
  return body.contains(key) && body[key].is_string() && body[key] != "";
}

// What the service refuses in a policy body: the required keys, an alert type it does not
// offer, a mechanism list that is not [{"id": …}], a webhook that is not the account's,
// and filters that are not lists.
std::optional<Reply> CheckAlertPolicy(const State& state, const std::string& account,
                                 const nlohmann::json& body) {
  // A body that was not valid JSON arrives as a discarded value, and everything below relies on
  // having an object.
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  if (!HasText(body, "name")) return AlertingInvalid("name is required");
  // AlertTypes() returns the same static vector each time, which is what makes comparing the
  // iterator from one call with the end() of another valid.
  if (!HasText(body, "alert_type") ||
      std::ranges::find(AlertTypes(), body["alert_type"].get<std::string>()) == AlertTypes().end()) {
    return AlertingInvalid("alert_type is not available for this account");
  }
  if (!body.contains("enabled") || !body["enabled"].is_boolean()) {
    return AlertingInvalid("enabled is required");
  }
  if (!body.contains("mechanisms") || !body["mechanisms"].is_object()) {
    return AlertingInvalid("mechanisms is required");
  }
  // The keys are the mechanism kinds. Every kind must hold a list of objects with a string id, but
  // only email and webhooks have their ids looked at further. An empty object or an empty list
  // passes.
  for (const auto& [kind, list] : body["mechanisms"].items()) {
    if (!list.is_array()) return AlertingInvalid("mechanisms." + kind + " must be a list");
    for (const auto& item : list) {
      if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
        return AlertingInvalid("each mechanism needs an id");
      }
      const std::string id = item["id"].get<std::string>();
      // Only an @ is asked for, so "ops@example" is accepted and "ops" is refused.
      if (kind == "email" && id.find('@') == std::string::npos) {
        return AlertingInvalid(fmt::format("{} is not an email address", id));
      }
      // The webhook must already exist in the same account, so a test has to create the
      // destination before the policy that uses it.
      if (kind == "webhooks" && !std::ranges::any_of(state.webhooks, [&](const auto& w) {
            return w.id == id && w.account_id == account;
          })) {
        return AlertingInvalid(fmt::format("webhook {} not found", id));
      }
    }
  }
  if (body.contains("filters")) {
    if (!body["filters"].is_object()) return AlertingInvalid("filters must be an object");
    // Only the shape is checked: {"status": ["down"]} passes and {"status": "down"} does not.
    // Names and values of filters are not compared with the alert type.
    for (const auto& [key, values] : body["filters"].items()) {
      if (!values.is_array()) return AlertingInvalid("filters." + key + " must be a list");
    }
  }
  return std::nullopt;
}

// The type the service works out of a webhook's URL.
std::string WebhookType(const std::string& url) {
  // The host names are searched for anywhere in the URL and the first hit decides. A URL at
  // discord.com gives "discord", and one that holds none of the three gives "generic".
  if (url.find("hooks.slack.com") != std::string::npos) return "slack";
  if (url.find("discord.com") != std::string::npos) return "discord";
  if (url.find("chat.googleapis.com") != std::string::npos) return "gchat";
  return "generic";
}

// A destination that never delivered has no last_success or last_failure.
Json WebhookJson(const FakeAccessObject& hook) {
  // The answer is built key by key and leaves the secret out; tests read it through
  // WebhookDestinations().
  const std::string url = hook.body.value("url", "");
  return {{"id", hook.id},
          {"name", hook.body.value("name", "")},
          {"type", WebhookType(url)},
          {"url", url},
          {"created_at", hook.created_at}};
}

// With five segments the path is the collection, with six s[5] is the policy id. RouteAlerting
// sends no other lengths here.
Reply PolicyRoutes(State& state, const std::string& account, const Call& call,
               const std::vector<std::string>& s) {
  if (s.size() == 5) {
    if (call.method() == "GET") {
      // The whole list is returned at once; unlike the Access lists, no paging is read from the
      // call.
      Json items = Json::array();
      for (const auto& p : state.alert_policies) {
        if (p.account_id == account) items.push_back(AlertPolicyJson(p));
      }
      return Ok(items);
    }
    if (call.method() != "POST") return MethodNotAllowed();
    if (auto refusal = CheckAlertPolicy(state, account, call.body)) return *refusal;
    FakeAccessObject policy{state.NewUuid(), account, call.body, Now(), Now()};
    state.alert_policies.push_back(policy);
    // Creating and updating answer with the id alone, so a client that wants the stored policy has
    // to GET it.
    return Ok({{"id", policy.id}});
  }
  FakeAccessObject* policy = FindAlerting(state.alert_policies, account, s[5]);
  if (policy == nullptr) return AlertingNotFound("policy");
  if (call.method() == "GET") return Ok(AlertPolicyJson(*policy));
  if (call.method() == "PUT") {
    // Checked before the stored body is touched, so a refused PUT keeps the old policy whole.
    if (auto refusal = CheckAlertPolicy(state, account, call.body)) return *refusal;
    policy->body = call.body;
    policy->updated_at = Now();
    return Ok({{"id", policy->id}});
  }
  if (call.method() != "DELETE") return MethodNotAllowed();
  // Copied because erase_if moves the elements that policy points into while the predicate is
  // still comparing.
  const std::string id = policy->id;
  std::erase_if(state.alert_policies, [&](const auto& p) { return p.id == id; });
  return EnvelopeOnly();
}

// Here the path has one more segment than for policies: s[4] is destinations, s[5] is webhooks and
// s[6], if present, is the webhook id.
Reply WebhookRoutes(State& state, const std::string& account, const Call& call,
               const std::vector<std::string>& s) {
  if (s.size() == 6) {
    if (call.method() == "GET") {
      Json items = Json::array();
      for (const auto& hook : state.webhooks) {
        if (hook.account_id == account) items.push_back(WebhookJson(hook));
      }
      return Ok(items);
    }
    if (call.method() != "POST") return MethodNotAllowed();
    const auto& body = call.body;
    if (body.is_discarded() || !body.is_object()) return MalformedJson();
    if (!HasText(body, "name") || !HasText(body, "url")) {
      return AlertingInvalid("name and url are required");
    }
    const std::string url = body["url"].get<std::string>();
    if (!url.starts_with("https://") && !url.starts_with("http://")) {
      return AlertingInvalid("url must be an http(s) URL");
    }
    if (body.contains("secret") && !body["secret"].is_string()) {
      return AlertingInvalid("secret must be a string");
    }
    // The body is kept whole, including a secret if one was sent.
    FakeAccessObject hook{state.NewHexId(), account, body, Now(), Now()};
    state.webhooks.push_back(hook);
    Reply reply = Ok({{"id", hook.id}});
    reply.status = 201;
    return reply;
  }
  if (s.size() != 7) return NoRoute(call);
  FakeAccessObject* hook = FindAlerting(state.webhooks, account, s[6]);
  if (hook == nullptr) return AlertingNotFound("webhook");
  // A single webhook can only be deleted, so a GET on a known id gets 405 and one on an unknown id
  // gets 404 above.
  if (call.method() != "DELETE") return MethodNotAllowed();
  const std::string id = hook->id;
  // Policies that name this webhook are not consulted and keep its id. A later PUT of such a
  // policy is refused until the id is removed from its mechanisms.
  std::erase_if(state.webhooks, [&](const auto& w) { return w.id == id; });
  return EnvelopeOnly();
}

Reply Eligible() {
  Json result = Json::object();
  for (const auto& [kind, type] : {std::pair{"email", "email"}, std::pair{"pagerduty", "pagerduty"},
                                   std::pair{"webhooks", "webhook"}}) {
    // The key is the name used in a policy's mechanisms and type is the kind of one destination,
    // which is why "webhooks" is paired with "webhook".
    result[kind] = {{"eligible", true}, {"ready", true}, {"type", type}};
  }
  return Ok(result);
}

Reply AvailableAlerts() {
  return Ok({{"Cloudflare Tunnel",
              Json::array({{{"display_name", "Tunnel Health Alert"},
                            {"type", "tunnel_health_event"}},
                           {{"display_name", "Tunnel Creation or Deletion Event"},
                            {"type", "tunnel_update_event"}}})}});
}

}  // namespace

// Copies only the named keys, so anything else a client sent is stored but not shown. A key
// missing from the body stays missing in the answer, apart from filters.
Json AlertPolicyJson(const FakeAccessObject& policy) {
  Json out = {{"id", policy.id}};
  for (const auto& key : {"name", "description", "enabled", "alert_type", "mechanisms"}) {
    if (policy.body.contains(key)) out[key] = policy.body[key];
  }
  // Policies without filters show an empty object. The explicit Json(...) gives both arms of the
  // conditional the same type.
  out["filters"] = policy.body.contains("filters") ? Json(policy.body["filters"]) : Json::object();
  if (policy.body.contains("alert_interval")) out["alert_interval"] = policy.body["alert_interval"];
  out["created"] = policy.created_at;
  out["modified"] = policy.updated_at;
  return out;
}

// The access checks come before any look at the rest of the path, so a token without the
// permission gets the same error for known and unknown routes.
std::optional<Reply> RouteAlerting(State& state, const Call& call) {
  const auto& s = call.segments;
  if (s.size() < 5 || s.size() > 7 || s[0] != "accounts" || s[2] != "alerting" || s[3] != "v3") {
    return std::nullopt;
  }
  const std::string& account = s[1];
  if (!state.Sees(call.grant, account)) return AuthenticationError();
  if (call.grant.denied.contains(kNotificationsPermission)) return AuthenticationError();
  if (s[4] == "policies" && s.size() <= 6) return PolicyRoutes(state, account, call, s);
  // Placed before the GET test below because webhooks also take POST and DELETE.
  if (s[4] == "destinations" && s.size() >= 6 && s[5] == "webhooks") {
    return WebhookRoutes(state, account, call, s);
  }
  // All that remains is read-only, so another method gets 405 here even where the path itself is
  // unknown.
  if (call.method() != "GET") return MethodNotAllowed();
  if (s[4] == "destinations" && s.size() == 6 && s[5] == "eligible") return Eligible();
  if (s[4] == "available_alerts" && s.size() == 5) return AvailableAlerts();
  return NoRoute(call);
}

}  // namespace qv::fake
