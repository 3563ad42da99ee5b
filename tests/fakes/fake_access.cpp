// Cloudflare Access of an account: self-hosted applications, reusable policies and
// identity providers.
#include <fmt/core.h>

#include <algorithm>
#include <functional>

#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

// The service's own codes for these refusals were not found; these are illustrative.
constexpr int kAccessInvalid = 12130;
constexpr int kAccessNotFound = 12142;

// Broken rules of many kinds share this one status and code, so a caller can tell them apart only
// by the message text.
Reply AccessInvalid(const std::string& why) {
  return Refuse(400, kAccessInvalid, "access.api.error.invalid_request: " + why);
}

// Used for an id that does not exist and for one that belongs to another account, so the answer
// never shows which of the two it was.
Reply AccessNotFound(const std::string& what) {
  return Refuse(404, kAccessNotFound, "access.api.error.not_found: " + what + " not found");
}

// Replies 201 or 202 like the service does for these creations and deletions.
Reply WithStatus(Reply reply, int status) {
  reply.status = status;
  return reply;
}

// Returns a pointer into the list itself so that a PUT can change the object in place. The pointer
// holds only until the list is next grown or erased from. An id that exists under another account
// gives nullptr, like an unknown one.
FakeAccessObject* Find(std::vector<FakeAccessObject>& list, const std::string& account,
                       const std::string& id) {
  for (auto& o : list) {
    if (o.id == id && o.account_id == account) return &o;
  }
  return nullptr;
}

// The policy ids an application body names, in its order.
std::vector<std::string> LinkedPolicies(const nlohmann::json& body) {
  // Links come in two forms, a bare id or an object with an id, and one list may mix them: ["p1",
  // {"id": "p2"}] gives p1, p2. Entries of any other shape are passed over, and duplicates are
  // kept.
  std::vector<std::string> ids;
  auto policies = body.find("policies");
  if (policies == body.end() || !policies->is_array()) return ids;
  for (const auto& link : *policies) {
    if (link.is_string()) ids.push_back(link.get<std::string>());
    if (link.is_object() && link.contains("id") && link["id"].is_string()) {
      ids.push_back(link["id"].get<std::string>());
    }
  }
  return ids;
}

// Counts applications, not links: a policy named twice by one application adds 1. The number is
// worked out from the stored bodies on each call, so nothing has to be kept in step when an
// application is changed or removed.
int AppCount(const State& state, const FakeAccessObject& policy) {
  int count = 0;
  for (const auto& app : state.access_apps) {
    const auto ids = LinkedPolicies(app.body);
    if (app.account_id == policy.account_id && std::ranges::find(ids, policy.id) != ids.end()) {
      ++count;
    }
  }
  return count;
}

// An empty array passes, since all_of holds for no elements.
bool IsStringArray(const nlohmann::json& j) {
  return j.is_array() && std::ranges::all_of(j, [](const auto& v) { return v.is_string(); });
}

// What the service refuses in a policy body: the required keys (name, decision,
// include) and a decision outside its four values.
std::optional<Reply> CheckPolicy(const nlohmann::json& body) {
  // Serve parses bodies with exceptions off, so broken or empty JSON arrives here as a discarded
  // value. Refusing everything but an object first is what lets the lines below look up keys.
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  if (!body.contains("name") || !body["name"].is_string() || body["name"] == "") {
    return AccessInvalid("name is required");
  }
  static const std::vector<std::string> kDecisions = {"allow", "deny", "non_identity", "bypass"};
  // The order matters: the const operator[] needs the key to be there and get<std::string>()
  // throws on other types, so both are tested before the search.
  if (!body.contains("decision") || !body["decision"].is_string() ||
      std::ranges::find(kDecisions, body["decision"].get<std::string>()) == kDecisions.end()) {
    return AccessInvalid("decision must be one of allow, deny, non_identity, bypass");
  }
  // Only include must be there and hold something; exclude and require may be left out, and
  // AccessPolicyJson then shows them as empty lists.
  if (!body.contains("include") || !body["include"].is_array() || body["include"].empty()) {
    return AccessInvalid("include needs at least one rule");
  }
  // The single key of a rule is its type. {"everyone": {}} passes, while {} and an object with two
  // keys are both refused. The type itself is not checked against any list.
  for (const auto& key : {"include", "exclude", "require"}) {
    if (!body.contains(key)) continue;
    for (const auto& rule : body[key]) {
      if (!rule.is_object() || rule.size() != 1) return AccessInvalid("a rule has one type");
    }
  }
  return std::nullopt;
}

// What the service refuses in a self-hosted application body: type and domain are
// required, the policies named must be reusable policies of the account, the identity
// providers allowed must exist.
std::optional<Reply> CheckApp(const State& state, const std::string& account,
                              const nlohmann::json& body) {
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  if (body.value("type", "") != "self_hosted") return AccessInvalid("type is required");
  if (!body.contains("domain") || !body["domain"].is_string() || body["domain"] == "") {
    return AccessInvalid("domain is required");
  }
  // Destinations are optional, but one entry that is not public or has no uri refuses the whole
  // body.
  if (body.contains("destinations")) {
    for (const auto& d : body["destinations"]) {
      if (!d.is_object() || d.value("type", "") != "public" || !d.contains("uri")) {
        return AccessInvalid("a public destination needs a uri");
      }
    }
  }
  // The account is compared along with the id, so a policy of another account is refused just as
  // an unknown one is.
  for (const auto& id : LinkedPolicies(body)) {
    const bool known = std::ranges::any_of(state.access_policies, [&](const auto& p) {
      return p.id == id && p.account_id == account;
    });
    if (!known) return AccessInvalid(fmt::format("policy {} not found", id));
  }
  if (body.contains("allowed_idps")) {
    // Must come before the loop, which compares each entry with the stored ids as a string.
    if (!IsStringArray(body["allowed_idps"])) return AccessInvalid("allowed_idps");
    for (const auto& id : body["allowed_idps"]) {
      const bool known = std::ranges::any_of(state.identity_providers, [&](const auto& idp) {
        return idp.id == id && idp.account_id == account;
      });
      // dump() keeps the JSON quotes, so the message shows the id in quotes, unlike the policy
      // message above.
      if (!known) return AccessInvalid(fmt::format("identity provider {} not found", id.dump()));
    }
  }
  return std::nullopt;
}

// The config is shown as an empty object whatever was sent at creation, because the stored
// provider does not keep it.
Json IdpJson(const FakeIdentityProvider& idp) {
  return {{"id", idp.id}, {"name", idp.name}, {"type", idp.type}, {"config", Json::object()}};
}

// How one kind of Access object (applications, reusable policies) differs from the other:
// its list, its name in refusals, its answer, what its bodies must hold, its id form, and
// what keeps one from being deleted.
struct AccessKind {
  // A reference into State, so an AccessKind is built for one request and must not outlive it.
  std::vector<FakeAccessObject>& list;
  const char* noun;
  Json (*to_json)(const State&, const FakeAccessObject&);
  std::function<std::optional<Reply>(const Json&)> check;
  // A pointer to a State method, because the two kinds differ here: applications get ids from
  // NewUuid and policies from NewHexId.
  std::string (State::*new_id)();
  // May be empty, which means that deletion is never refused; Collection tests for that before
  // calling it.
  std::function<std::optional<Reply>(const FakeAccessObject&)> before_delete;
};

// The list and its members: GET lists by pages and POST creates (201) on the collection;
// GET, PUT and DELETE (202) on a member.
Reply Collection(State& state, const std::string& account, const Call& call,
                 const std::vector<std::string>& s, const AccessKind& kind) {
  // Four segments are accounts/<id>/access/<kind>, and a fifth is the member's id. RouteAccess
  // lets through only four or five, so s[4] exists once this block is passed.
  if (s.size() == 4) {
    if (call.method() == "GET") {
      Paging paging = ReadPaging(call, 1, 1000, 20);
      if (paging.refusal) return *paging.refusal;
      std::vector<Json> items;
      for (const auto& o : kind.list) {
        if (o.account_id == account) items.push_back(kind.to_json(state, o));
      }
      return PageOf(items, paging);
    }
    if (call.method() != "POST") return MethodNotAllowed();
    // Checked before an id is drawn or the list touched, so a refused POST leaves the state as it
    // was.
    if (auto refusal = kind.check(call.body)) return *refusal;
    // The body is stored as it was sent. Defaults, expanded links and counts are added by to_json
    // when the object is read.
    FakeAccessObject made{(state.*kind.new_id)(), account, call.body, Now(), Now()};
    kind.list.push_back(made);
    return WithStatus(Ok(kind.to_json(state, made)), 201);
  }
  FakeAccessObject* found = Find(kind.list, account, s[4]);
  // The lookup comes before the method is judged: an unsupported method gets 404 on an unknown id
  // and 405 on a known one.
  if (found == nullptr) return AccessNotFound(kind.noun);
  if (call.method() == "GET") return Ok(kind.to_json(state, *found));
  if (call.method() == "PUT") {
    if (auto refusal = kind.check(call.body)) return *refusal;
    // PUT replaces the whole body instead of merging, so keys left out of the new one are gone.
    // The id and created_at live outside the body and survive.
    found->body = call.body;
    found->updated_at = Now();
    return Ok(kind.to_json(state, *found));
  }
  if (call.method() != "DELETE") return MethodNotAllowed();
  if (kind.before_delete) {
    if (auto refusal = kind.before_delete(*found)) return *refusal;
  }
  // A copy is needed because found points into the list: erase_if moves elements over each other
  // while the predicate still compares, and the answer uses the id after the object is gone.
  const std::string id = found->id;
  std::erase_if(kind.list, [&](const auto& o) { return o.id == id; });
  return WithStatus(Ok({{"id", id}}), 202);
}

// The check lambda holds state and account by reference, which is fine because the AccessKind
// lives only until Collection returns. The nullptr leaves before_delete empty, so an application
// can be deleted at any time.
Reply Apps(State& state, const std::string& account, const Call& call,
           const std::vector<std::string>& s) {
  return Collection(state, account, call, s,
                    {state.access_apps, "application", AccessAppJson,
                     [&](const Json& body) { return CheckApp(state, account, body); },
                     &State::NewUuid, nullptr});
}

// A policy still linked from an application cannot be deleted.
Reply Policies(State& state, const std::string& account, const Call& call,
               const std::vector<std::string>& s) {
  // Runs at the moment of deletion, so once the last application has dropped its link by PUT or
  // been deleted, the same DELETE goes through.
  auto in_use = [&](const FakeAccessObject& policy) -> std::optional<Reply> {
    if (AppCount(state, policy) == 0) return std::nullopt;
    return AccessInvalid("the policy is still used by an application; remove it there first");
  };
  return Collection(state, account, call, s,
                    {state.access_policies, "policy", AccessPolicyJson, CheckPolicy,
                     &State::NewHexId, in_use});
}

// Covers the collection only, with GET and POST; RouteAccess sends paths with a provider id to
// NoRoute.
Reply IdentityProviders(State& state, const std::string& account, const Call& call) {
  if (call.method() == "GET") {
    Paging paging = ReadPaging(call, 1, 1000, 20);
    if (paging.refusal) return *paging.refusal;
    std::vector<Json> items;
    for (const auto& idp : state.identity_providers) {
      if (idp.account_id == account) items.push_back(IdpJson(idp));
    }
    return PageOf(items, paging);
  }
  if (call.method() != "POST") return MethodNotAllowed();
  const auto& body = call.body;
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  // Only the one-time PIN is modelled: it needs no configuration.
  if (body.value("type", "") != "onetimepin" || !body.contains("name") ||
      !body["name"].is_string() || !body.contains("config") || !body["config"].is_object()) {
    return AccessInvalid("name, type and config are required");
  }
  // An account can have one such provider, so a second POST is refused with 400, whatever its
  // name.
  for (const auto& idp : state.identity_providers) {
    if (idp.account_id == account && idp.type == "onetimepin") {
      return AccessInvalid("a one-time PIN identity provider already exists");
    }
  }
  FakeIdentityProvider idp{state.NewUuid(), account, body["name"].get<std::string>(), "onetimepin"};
  state.identity_providers.push_back(idp);
  return WithStatus(Ok(IdpJson(idp)), 201);
}

}  // namespace

// The stored fields go in first and the body's keys are laid over them, except id, so that the id
// given at creation always wins.
Json AccessPolicyJson(const State& state, const FakeAccessObject& policy) {
  Json out = {{"id", policy.id},
              {"created_at", policy.created_at},
              {"updated_at", policy.updated_at},
              {"reusable", true}};
  for (const auto& [key, value] : policy.body.items()) {
    if (key != "id") out[key] = value;
  }
  for (const auto& key : {"exclude", "require"}) {
    if (!out.contains(key)) out[key] = Json::array();
  }
  // Set after the body was copied, so an app_count that a client sent back in a PUT cannot replace
  // the real count.
  out["app_count"] = AppCount(state, policy);
  return out;
}

// Makes aud from the first eight characters of the id, padded on the left with zeros to 64: an id
// starting 1a2b3c4d gives 56 zeros and then 1a2b3c4d. It therefore stays the same when the
// application is updated.
Json AccessAppJson(const State& state, const FakeAccessObject& app) {
  Json out = {{"id", app.id},
              {"created_at", app.created_at},
              {"updated_at", app.updated_at},
              {"aud", fmt::format("{:0>64}", app.id.substr(0, 8))}};
  for (const auto& [key, value] : app.body.items()) {
    // The stored links are held back here because the expanded list takes their place below.
    if (key != "id" && key != "policies") out[key] = value;
  }
  // Answers expand each linked policy into the whole policy with its precedence.
  Json policies = Json::array();
  int precedence = 0;
  for (const auto& id : LinkedPolicies(app.body)) {
    // Counts positions from 1, also for an id whose policy is gone. With links [a, gone, c] the
    // answer holds a with 1 and c with 3.
    ++precedence;
    for (const auto& p : state.access_policies) {
      if (p.id != id) continue;
      Json expanded = AccessPolicyJson(state, p);
      // The count belongs to the policy's own answer and is not part of a policy shown inside an
      // application.
      expanded.erase("app_count");
      expanded["precedence"] = precedence;
      // A precedence written in the link beats the position: {"id": "p2", "precedence": 5} in
      // second place gives 5, not 2. Bare string links have none and keep their position.
      for (const auto& link : app.body["policies"]) {
        if (link.is_object() && link.value("id", "") == id && link.contains("precedence")) {
          expanded["precedence"] = link["precedence"];
        }
      }
      policies.push_back(std::move(expanded));
    }
  }
  out["policies"] = std::move(policies);
  return out;
}

// An empty optional means the path belongs to another router and Serve tries the next. Once the
// path is under access, the answer is always a Reply, if need be NoRoute.
std::optional<Reply> RouteAccess(State& state, const Call& call) {
  const auto& s = call.segments;
  if (s.size() < 4 || s.size() > 5 || s[0] != "accounts" || s[2] != "access") return std::nullopt;
  const std::string& account = s[1];
  if (!state.Sees(call.grant, account)) return AuthenticationError();
  // Identity providers have a permission of their own. Every other fourth segment, even an unknown
  // one, is judged by the permission for applications, so a denied token gets the authentication
  // error before NoRoute.
  const bool idps = s[3] == "identity_providers";
  const char* permission = idps ? kAccessIdpPermission : kAccessAppsPermission;
  if (call.grant.denied.contains(permission)) return AuthenticationError();
  if (s[3] == "apps") return Apps(state, account, call, s);
  if (s[3] == "policies") return Policies(state, account, call, s);
  if (idps && s.size() == 4) return IdentityProviders(state, account, call);
  return NoRoute(call);
}

}  // namespace qv::fake
