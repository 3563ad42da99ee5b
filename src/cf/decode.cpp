/*
 * Translates between the JSON of the Cloudflare API and the plain structs of cf/. The from_json
 * overloads read answers: Client::call hands a result to DecodeInto, and the JSON library then
 * picks the overload by type, also for nested members and list elements. They share one policy,
 * kept by RequireObject and Field: missing or null keys leave the target as it was, while a
 * wrongly typed one throws. The ...Body functions build requests as ordered_json, so keys are sent
 * in the order they are added here. Nothing is shared between calls.
 */
#include "cf/decode.h"

#include <string>

#include "core/json.h"

namespace qv::cf {
namespace {

using nlohmann::json;

// Objects must be objects; null decodes as the empty object.
void RequireObject(const json& j) {
  // Null reaches this point mostly as a list element, since Field skips null members:
  // "destinations": [null] decodes to one default entry instead of failing.
  if (j.is_object() || j.is_null()) return;
  // Same id and wording as the library's own type mismatch, so a list where an object belongs
  // reads "type must be object, but is array", like any other decoding error.
  throw json::type_error::create(302, std::string("type must be object, but is ") + j.type_name(),
                                 &j);
}

// Copies one member into `out` if it is there. An absent or null key leaves `out` untouched, so
// the struct's initial value serves as the default and callers should pass a fresh struct.
template <class T>
void Field(const json& j, const char* key, T& out) {
  // Matters for AccessRule, which passes a rule's parameters unchecked: {"email": 5} keeps its
  // type and gets no value, with no error.
  if (!j.is_object()) return;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  // Throws when the value has the wrong type, which fails the whole enclosing object, and through
  // Client::listPages the whole list. For struct members and vectors it calls the matching
  // from_json for each value.
  it->get_to(out);
}

}  // namespace

void from_json(const json& j, Account& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
}

void from_json(const json& j, TokenStatus& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "status", out.status);
}

void from_json(const json& j, ZoneAccount& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
}

void from_json(const json& j, Zone& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "status", out.status);
  Field(j, "name_servers", out.name_servers);
  // Decoded by the ZoneAccount overload; a zone without "account" keeps the default one.
  Field(j, "account", out.account);
}

void from_json(const json& j, DNSRecord& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "type", out.type);
  Field(j, "name", out.name);
  Field(j, "content", out.content);
  Field(j, "proxied", out.proxied);
  Field(j, "ttl", out.ttl);
  Field(j, "comment", out.comment);
}

void from_json(const json& j, Tunnel& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "status", out.status);
  Field(j, "account_tag", out.account_tag);
  Field(j, "created_at", out.created_at);
  // Connections are taken as raw JSON and stored re-encoded, one entry each, so their inner shape
  // is not checked here. Only a "connections" value that is not a list throws.
  std::vector<json> connections;
  Field(j, "connections", connections);
  for (const auto& c : connections) out.connections.push_back(EncodeJson(c));
}

void from_json(const json& j, TunnelEdgeConn& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "is_pending_reconnect", out.is_pending_reconnect);
  Field(j, "colo_name", out.colo_name);
  Field(j, "origin_ip", out.origin_ip);
  Field(j, "opened_at", out.opened_at);
}

void from_json(const json& j, TunnelClient& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "version", out.version);
  Field(j, "arch", out.arch);
  Field(j, "run_at", out.run_at);
  // Each element goes through the TunnelEdgeConn overload; a connection without
  // "is_pending_reconnect" keeps that member's default.
  Field(j, "conns", out.conns);
}

void from_json(const json& j, IngressRule& out) {
  RequireObject(j);
  Field(j, "hostname", out.hostname);
  Field(j, "service", out.service);
  Field(j, "path", out.path);
}

void from_json(const json& j, TunnelConfig& out) {
  if (j.is_string()) {
    // Some answers carry the configuration as JSON text instead of an object.
    const auto& text = j.get_ref<const std::string&>();
    // Parsing empty text would throw, so it counts as no configuration and leaves `out` as it was.
    if (text.empty()) return;
    // Goes back through this overload, so the text may hold an object, null or another JSON
    // string; each round removes one level of quoting. Text that is not JSON throws a parse error,
    // as a wrong type would.
    from_json(json::parse(text), out);
    return;
  }
  RequireObject(j);
  Field(j, "ingress", out.ingress);
}

void from_json(const json& j, TunnelConfiguration& out) {
  RequireObject(j);
  // Uses the TunnelConfig overload, so "config" may be an object or JSON text.
  Field(j, "config", out.config);
  // Stays untouched when the answer has no id, which lets a caller fill in the id it asked for.
  Field(j, "tunnel_id", out.tunnel_id);
  Field(j, "version", out.version);
}

void from_json(const json& j, AccessRule& out) {
  RequireObject(j);
  // An empty object has no first member to read, so this must come before begin() is dereferenced.
  // The rule then keeps its initial type.
  if (j.is_null() || j.empty()) return;
  // A rule is an object with one key, its type, holding that type's parameters.
  // Through the object's own iterator: a binding to `*items().begin()` would outlive the
  // temporary proxy it reads from.
  const auto first = j.begin();
  // Should an object hold several keys, only the first in iteration order counts, which for
  // nlohmann::json is the alphabetically smallest.
  const std::string& type = first.key();
  const json& params = first.value();
  out.type = type;
  // The parameter key differs by type: {"email_domain": {"domain": "example.com"}} gives type
  // "email_domain" and value "example.com". For other types only the type is recorded. RulesBody
  // writes the same three pairs, so change both together.
  if (type == "email") {
    Field(params, "email", out.value);
  } else if (type == "email_domain") {
    Field(params, "domain", out.value);
  } else if (type == "login_method") {
    Field(params, "id", out.value);
  }
}

void from_json(const json& j, AccessPolicy& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "decision", out.decision);
  Field(j, "include", out.include);
  Field(j, "exclude", out.exclude);
  Field(j, "require", out.require);
  Field(j, "session_duration", out.session_duration);
  Field(j, "app_count", out.app_count);
}

void from_json(const json& j, AccessPolicyLink& out) {
  // A link may be a bare policy id instead of an object; `precedence` then keeps its initial
  // value. AccessAppBody writes the object form in either case.
  if (j.is_string()) {
    out.id = j.get<std::string>();
    return;
  }
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "precedence", out.precedence);
}

void from_json(const json& j, AccessDestination& out) {
  RequireObject(j);
  Field(j, "type", out.type);
  Field(j, "uri", out.uri);
}

void from_json(const json& j, AccessApp& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "domain", out.domain);
  Field(j, "type", out.type);
  Field(j, "destinations", out.destinations);
  Field(j, "session_duration", out.session_duration);
  Field(j, "allowed_idps", out.allowed_idps);
  Field(j, "auto_redirect_to_identity", out.auto_redirect_to_identity);
  Field(j, "app_launcher_visible", out.app_launcher_visible);
  // Each element is decoded on its own by the AccessPolicyLink overload, so ids and objects may be
  // mixed in one list.
  Field(j, "policies", out.policies);
}

void from_json(const json& j, IdentityProvider& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "type", out.type);
}

namespace {

// The ids of a mechanism list [{"id": …}, …]; entries without a string id are skipped.
std::vector<std::string> MechanismIDs(const json& list) {
  // More lenient than Field: [{"id": "a"}, {"id": 7}, "x"] gives just "a", and a value that is no
  // list gives no ids.
  std::vector<std::string> ids;
  if (!list.is_array()) return ids;
  for (const auto& item : list) {
    auto id = item.is_object() ? item.find("id") : item.end();
    if (id != item.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

}  // namespace

void from_json(const json& j, AlertMechanisms& out) {
  RequireObject(j);
  // find on a null value returns end(), so a null mechanisms object needs no check of its own. A
  // key that is present replaces the list, even with an empty one.
  if (auto email = j.find("email"); email != j.end()) out.email = MechanismIDs(*email);
  if (auto hooks = j.find("webhooks"); hooks != j.end()) out.webhooks = MechanismIDs(*hooks);
}

void from_json(const json& j, AlertPolicy& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "description", out.description);
  Field(j, "enabled", out.enabled);
  Field(j, "alert_type", out.alert_type);
  Field(j, "mechanisms", out.mechanisms);
  Field(j, "created", out.created);
  Field(j, "modified", out.modified);
  // Filters of other alert types hold numbers and flags too; only strings matter here.
  auto filters = j.find("filters");
  if (filters == j.end() || !filters->is_object()) return;
  for (const auto& [key, values] : filters->items()) {
    // Creates the entry before looking at the values, so a filter without strings stays visible
    // with an empty list: {"zones": ["a", 3], "limit": 5} becomes zones: ["a"], limit: [].
    auto& kept = out.filters[key];
    if (!values.is_array()) continue;
    for (const auto& v : values) {
      if (v.is_string()) kept.push_back(v.get<std::string>());
    }
  }
}

void from_json(const json& j, WebhookDestination& out) {
  RequireObject(j);
  Field(j, "id", out.id);
  Field(j, "name", out.name);
  Field(j, "type", out.type);
  Field(j, "url", out.url);
  Field(j, "last_success", out.last_success);
  Field(j, "last_failure", out.last_failure);
}

// Builds the body for creating or updating a notification policy. The id and the two timestamps
// are left out.
nlohmann::ordered_json AlertPolicyBody(const AlertPolicy& policy) {
  auto ids = [](const std::vector<std::string>& list) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // The inner braces form a key and value pair, so each id becomes an object: "a" is sent as
    // {"id": "a"}, the form MechanismIDs reads.
    for (const auto& id : list) out.push_back({{"id", id}});
    return out;
  };
  // Started as an explicit object so that a policy without recipients sends {} and not null;
  // `filters` below does the same.
  nlohmann::ordered_json mechanisms = nlohmann::ordered_json::object();
  if (!policy.mechanisms.email.empty()) mechanisms["email"] = ids(policy.mechanisms.email);
  if (!policy.mechanisms.webhooks.empty()) {
    mechanisms["webhooks"] = ids(policy.mechanisms.webhooks);
  }
  nlohmann::ordered_json filters = nlohmann::ordered_json::object();
  for (const auto& [key, values] : policy.filters) filters[key] = values;
  nlohmann::ordered_json body = {{"name", policy.name}};
  if (!policy.description.empty()) body["description"] = policy.description;
  body["enabled"] = policy.enabled;
  body["alert_type"] = policy.alert_type;
  body["mechanisms"] = std::move(mechanisms);
  body["filters"] = std::move(filters);
  return body;
}

namespace {

// Writes each rule as an object with its type as the single key. A type outside the three below
// gets empty parameters, so "everyone" becomes {"everyone": {}}.
nlohmann::ordered_json RulesBody(const std::vector<AccessRule>& rules) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const AccessRule& rule : rules) {
    nlohmann::ordered_json params = nlohmann::ordered_json::object();
    if (rule.type == "email") params["email"] = rule.value;
    if (rule.type == "email_domain") params["domain"] = rule.value;
    if (rule.type == "login_method") params["id"] = rule.value;
    list.push_back({{rule.type, std::move(params)}});
  }
  return list;
}

}  // namespace

nlohmann::ordered_json AccessPolicyBody(const AccessPolicy& policy) {
  nlohmann::ordered_json body = {{"name", policy.name},
                                 {"decision", policy.decision},
                                 {"include", RulesBody(policy.include)},
                                 {"exclude", RulesBody(policy.exclude)},
                                 {"require", RulesBody(policy.require)}};
  // Omitted when empty, unlike the three rule lists, which are sent as [] when they hold nothing.
  if (!policy.session_duration.empty()) body["session_duration"] = policy.session_duration;
  return body;
}

nlohmann::ordered_json AccessAppBody(const AccessApp& app) {
  nlohmann::ordered_json destinations = nlohmann::ordered_json::array();
  for (const AccessDestination& d : app.destinations) {
    destinations.push_back({{"type", d.type}, {"uri", d.uri}});
  }
  nlohmann::ordered_json policies = nlohmann::ordered_json::array();
  for (const AccessPolicyLink& link : app.policies) {
    // Precedence is sent as stored in the link, not derived from the position in the list.
    policies.push_back({{"id", link.id}, {"precedence", link.precedence}});
  }
  nlohmann::ordered_json body = {{"name", app.name},
                                 {"domain", app.domain},
                                 {"type", app.type},
                                 {"destinations", std::move(destinations)}};
  if (!app.session_duration.empty()) body["session_duration"] = app.session_duration;
  // Written even when empty, so the body always states the list explicitly.
  body["allowed_idps"] = app.allowed_idps;
  body["auto_redirect_to_identity"] = app.auto_redirect_to_identity;
  body["app_launcher_visible"] = app.app_launcher_visible;
  body["policies"] = std::move(policies);
  return body;
}

nlohmann::ordered_json RecordBody(const DNSRecord& record) {
  return {{"type", record.type},
          {"name", record.name},
          {"content", record.content},
          {"proxied", record.proxied},
          // The service reads ttl 1 as "automatic" and refuses 0.
          {"ttl", record.ttl == 0 ? 1 : record.ttl}};
}

// Adds just the parts that are set; a request asking for nothing yields {}. The parts are not
// checked against each other.
nlohmann::ordered_json PurgeBody(const PurgeRequest& request) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  if (request.purge_everything) body["purge_everything"] = true;
  if (!request.files.empty()) body["files"] = request.files;
  if (!request.prefixes.empty()) body["prefixes"] = request.prefixes;
  if (!request.hosts.empty()) body["hosts"] = request.hosts;
  return body;
}

// Keeps the rules in the given order. A rule with neither host name nor path shrinks to its
// service, as in {"service": "http_status:404"}.
nlohmann::ordered_json IngressBody(const std::vector<IngressRule>& rules) {
  nlohmann::ordered_json ingress = nlohmann::ordered_json::array();
  for (const IngressRule& rule : rules) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    if (!rule.hostname.empty()) item["hostname"] = rule.hostname;
    item["service"] = rule.service;
    if (!rule.path.empty()) item["path"] = rule.path;
    if (!rule.origin_request.empty()) {
      // Kept as an object when stored; text that is no object is not sent at all.
      auto options = nlohmann::ordered_json::parse(rule.origin_request, nullptr, false);
      // The non-throwing parse gives a discarded value for malformed text, which is no object
      // either, so one test covers both cases and the rest of the rule is still sent.
      if (options.is_object()) item["originRequest"] = std::move(options);
    }
    ingress.push_back(std::move(item));
  }
  return {{"config", {{"ingress", std::move(ingress)}}}};
}

}  // namespace qv::cf
