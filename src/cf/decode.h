// Lenient JSON decoding of the Cloudflare objects (see types.h) and the JSON
// forms of the bodies the client sends. Internal to the client.
#pragma once

#include <nlohmann/json.hpp>

#include "cf/types.h"
#include "core/error.h"

namespace qv::cf {

// Each throws nlohmann::json::exception when a value has the wrong type.
void from_json(const nlohmann::json& j, Account& out);
void from_json(const nlohmann::json& j, TokenStatus& out);
void from_json(const nlohmann::json& j, ZoneAccount& out);
void from_json(const nlohmann::json& j, Zone& out);
void from_json(const nlohmann::json& j, DNSRecord& out);
void from_json(const nlohmann::json& j, Tunnel& out);
void from_json(const nlohmann::json& j, TunnelEdgeConn& out);
void from_json(const nlohmann::json& j, TunnelClient& out);
void from_json(const nlohmann::json& j, IngressRule& out);
// `config` may also arrive as a JSON-encoded string holding the object.
void from_json(const nlohmann::json& j, TunnelConfig& out);
void from_json(const nlohmann::json& j, TunnelConfiguration& out);
void from_json(const nlohmann::json& j, AccessRule& out);
void from_json(const nlohmann::json& j, AccessPolicy& out);
// Also a bare policy id string, as requests may name one.
void from_json(const nlohmann::json& j, AccessPolicyLink& out);
void from_json(const nlohmann::json& j, AccessDestination& out);
void from_json(const nlohmann::json& j, AccessApp& out);
void from_json(const nlohmann::json& j, IdentityProvider& out);
// {"email": [{"id": …}], "webhooks": [{"id": …}]}; other mechanisms are not read.
void from_json(const nlohmann::json& j, AlertMechanisms& out);
void from_json(const nlohmann::json& j, AlertPolicy& out);
void from_json(const nlohmann::json& j, WebhookDestination& out);

// Request bodies, keys in the order the service documents them.
nlohmann::ordered_json RecordBody(const DNSRecord& record);
nlohmann::ordered_json PurgeBody(const PurgeRequest& request);
nlohmann::ordered_json IngressBody(const std::vector<IngressRule>& rules);
// The whole policy as created or replaced: name, decision, include, exclude, require and
// session_duration (left out when empty).
nlohmann::ordered_json AccessPolicyBody(const AccessPolicy& policy);
// The whole application as created or replaced; the id is never sent.
nlohmann::ordered_json AccessAppBody(const AccessApp& app);
// The whole notification policy as created or replaced: name, description (left out when
// empty), enabled, alert_type, mechanisms and filters; the id and times are never sent.
nlohmann::ordered_json AlertPolicyBody(const AlertPolicy& policy);

// Decodes `value` into `out`, turning the decoder's exception into an Error
// with the decoder's own text.
template <class T>
[[nodiscard]] Status DecodeInto(const nlohmann::json& value, T& out) {
  try {
    out = value.get<T>();
    return {};
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace qv::cf
