/*
 * Converts the store's records to JSON and reads settings and credentials back. Most records
 * become an ordered tree that RecordText encodes, while mappings can also be streamed straight
 * into a writer and domains are appended to an object the caller supplies. Reading goes the other
 * way through tables that pair each key with the address of the member it fills. The keys are
 * spelled out separately for each direction, so a key renamed only on the writing side would be
 * skipped as unknown when read back.
 */
#include "store/record_json.h"

#include "core/json_fields.h"
#include "store/record_text.h"

namespace qv::store {

OrderedJson ToJson(const Settings& s) {
  return {{"session_secret", s.session_secret},
          {"remote_panel_enabled", s.remote_panel_enabled},
          {"remote_panel_hostname", s.remote_panel_hostname},
          {"default_tunnel_id", s.default_tunnel_id},
          {"panel_listen_port", s.panel_listen_port},
          {"tunnel_autostart", s.tunnel_autostart}};
}

// The token and account are written even when empty; an empty timestamp leaves its key out
// altogether.
OrderedJson ToJson(const Credential& c) {
  OrderedJson j = {{"api_token", c.api_token}, {"account_id", c.account_id}};
  if (!c.verified_at.empty()) j["verified_at"] = c.verified_at;
  if (!c.updated_at.empty()) j["updated_at"] = c.updated_at;
  return j;
}

OrderedJson ToJson(const Tunnel& t) {
  OrderedJson j = {{"id", t.id}, {"name", t.name}};
  if (!t.token.empty()) j["token"] = t.token;
  // Added after the optional token rather than in the initial list, so that it comes last with or
  // without one.
  j["created_at"] = t.created_at;
  return j;
}

// Must stay in step with WriteJsonMembers, key for key and in the same order, since either may
// produce a mapping's JSON.
OrderedJson ToJson(const Mapping& m) {
  return {{"id", m.id},
          {"hostname", m.hostname},
          {"service", m.service},
          {"enabled", m.enabled},
          {"proxied", m.proxied},
          {"domain_id", m.domain_id},
          {"tunnel_id", m.tunnel_id},
          {"dns_record_id", m.dns_record_id},
          {"kind", m.kind},
          {"created_at", m.created_at},
          {"updated_at", m.updated_at}};
}

void WriteJson(JsonWriter& out, const Mapping& m) {
  out.BeginObject();
  WriteJsonMembers(out, m);
  out.EndObject();
}

void WriteJsonMembers(JsonWriter& out, const Mapping& m) {
  // The comma operator runs the key call before the value call, which keeps each pair together.
  out.Key("id"), out.Int(m.id);
  out.Key("hostname"), out.String(m.hostname);
  out.Key("service"), out.String(m.service);
  out.Key("enabled"), out.Bool(m.enabled);
  out.Key("proxied"), out.Bool(m.proxied);
  out.Key("domain_id"), out.Int(m.domain_id);
  out.Key("tunnel_id"), out.String(m.tunnel_id);
  out.Key("dns_record_id"), out.String(m.dns_record_id);
  out.Key("kind"), out.String(m.kind);
  out.Key("created_at"), out.String(m.created_at);
  out.Key("updated_at"), out.String(m.updated_at);
}

OrderedJson ToJson(const CacheSettings& c) {
  return {{"zone_id", c.zone_id},
          {"domain_name", c.domain_name},
          {"mode", c.mode},
          {"edge_ttl_hours", c.edge_ttl_hours},
          {"dev_mode", c.dev_mode}};
}

Status FromJson(const Json& j, Settings& out) {
  const JsonField fields[] = {
      {"session_secret", &out.session_secret},
      {"remote_panel_enabled", &out.remote_panel_enabled},
      {"remote_panel_hostname", &out.remote_panel_hostname},
      {"default_tunnel_id", &out.default_tunnel_id},
      {"panel_listen_port", &out.panel_listen_port},
      {"tunnel_autostart", &out.tunnel_autostart},
  };
  return ReadJsonFields(j, fields, UnknownKeys::kIgnore);
}

// Lists the timestamps too, though ToJson may have left them out.
Status FromJson(const Json& j, Credential& out) {
  const JsonField fields[] = {
      {"api_token", &out.api_token},
      {"account_id", &out.account_id},
      {"verified_at", &out.verified_at},
      {"updated_at", &out.updated_at},
  };
  return ReadJsonFields(j, fields, UnknownKeys::kIgnore);
}

// An empty list is stored as "[]", not as empty text.
std::string StringListText(const std::vector<std::string>& list) { return Json(list).dump(); }

std::vector<std::string> StringListOf(const std::string& text) {
  // With exceptions off, a parse failure yields a discarded value, which is not an array and so
  // gives the empty list below.
  Json j = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    // Items of other types are dropped one by one: ["a", 1, "b"] reads as "a" and "b".
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Appends to the caller's object and returns that same object, so more members can be chained
// before or after these.
JsonObject& AddRecordFields(JsonObject& into, const Domain& d) {
  return into.Add("id", d.id)
      .Add("name", d.name)
      .Add("zone_id", d.zone_id)
      .Add("status", d.status)
      .Add("name_servers", d.name_servers)
      .Add("created_at", d.created_at);
}

std::string RecordText(const Domain& d) {
  JsonObject j = JsonObject::InAddedOrder();
  return std::move(AddRecordFields(j, d)).Encode();
}
std::string RecordText(const Tunnel& t) { return EncodeJson(ToJson(t)); }
std::string RecordText(const CacheSettings& c) { return EncodeJson(ToJson(c)); }

// Streams the members instead of encoding ToJson's tree, unlike the tunnel and cache settings
// overloads.
std::string RecordText(const Mapping& m) {
  JsonWriter out;
  WriteJson(out, m);
  return out.Take();
}

}  // namespace qv::store
