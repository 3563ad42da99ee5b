// DNS records of a zone.
#include <fmt/core.h>

#include <algorithm>
#include <set>

#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

// Matched exactly, case included: "a" is refused with 1004 where "A" passes.
const std::set<std::string> kTypes = {
    "A",     "AAAA", "CAA", "CERT",   "CNAME", "DNSKEY", "DS",   "HTTPS", "LOC", "MX",
    "NAPTR", "NS",   "PTR", "SMIMEA", "SRV",   "SSHFP",  "SVCB", "TLSA",  "TXT", "URI"};

// Serves three places that must agree: the "proxiable" field, the check on "proxied", and the
// choice of conflict code.
bool Proxiable(const std::string& type) { return type == "A" || type == "AAAA" || type == "CNAME"; }

// An empty comment is shown as null. Timestamps are fixed, so a record reads the same after an
// update apart from the fields the update changed.
Json RecordJson(const FakeZone& zone, const FakeRecord& r) {
  return {{"id", r.id},
          {"zone_id", zone.id},
          {"zone_name", zone.name},
          {"name", r.name},
          {"type", r.type},
          {"content", r.content},
          {"proxiable", Proxiable(r.type)},
          {"proxied", r.proxied},
          {"ttl", r.ttl},
          {"locked", false},
          {"comment", r.comment.empty() ? Json() : Json(r.comment)},
          {"tags", Json::array()},
          {"settings", Json::object()},
          {"meta", {{"auto_added", false}, {"source", "primary"}}},
          {"created_on", "2024-01-01T00:00:00.000000Z"},
          {"modified_on", "2024-01-01T00:00:00.000000Z"}};
}

// Relative names and "@" are completed with the zone's name, as the service does.
std::string FullName(const FakeZone& zone, const std::string& given) {
  // Stored names are lowercase because Conflict and ListRecords compare them with plain equality.
  std::string name = Lower(given);
  if (name == "@" || name.empty()) return zone.name;
  if (name == zone.name || name.ends_with("." + zone.name)) return name;
  return name + "." + zone.name;
}

// Validates a create or overwrite body into `out`; a refusal when it fails.
std::optional<Reply> ReadRecord(const FakeZone& zone, const nlohmann::json& body, FakeRecord& out) {
  // Never touches the id or zone_id of `out`, so an overwrite keeps both. A late refusal leaves
  // `out` partly written, so callers pass a local record rather than the stored one.
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  // A missing key and a value that is not a string look the same to the checks below.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = body.find(key);
    if (it == body.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto type = text("type");
  if (!type || !kTypes.contains(*type)) return Refuse(400, 1004, "DNS Validation Error");
  auto name = text("name");
  if (!name) return Refuse(400, 9007, "Content for name is required");
  auto content = text("content");
  if (!content || content->empty()) return Refuse(400, 9005, "Content for record is required");
  out.type = *type;
  out.name = FullName(zone, *name);
  out.content = *content;
  // Reset first, so a PUT that omits these fields drops the old values instead of keeping them.
  out.proxied = false;
  out.ttl = 1;
  if (auto it = body.find("proxied"); it != body.end() && !it->is_null()) {
    if (!it->is_boolean()) return Refuse(400, 9003, "Invalid 'proxied' value, must be a boolean");
    out.proxied = it->get<bool>();
    if (out.proxied && !Proxiable(out.type)) {
      return Refuse(400, 9004, "This record type cannot be proxied.");
    }
  }
  if (auto it = body.find("ttl"); it != body.end() && !it->is_null()) {
    // Anything but an integer, such as "300" in quotes or 300.5, becomes -1 and fails the range
    // check. 59 is refused; 1, 60 and 86400 pass.
    int ttl = it->is_number_integer() ? it->get<int>() : -1;
    if (ttl != 1 && (ttl < 60 || ttl > 86400)) {
      return Refuse(400, 9021,
                    "Invalid TTL. Must be between 60 and 86400 seconds, or 1 for Automatic.");
    }
    out.ttl = ttl;
  }
  // Absent, null and non-string comments all clear the stored one.
  out.comment = text("comment").value_or("");
  // The content is lowercased to compare with a name that FullName has already lowercased.
  if (out.type == "CNAME" && Lower(out.content) == out.name) {
    return Refuse(400, 9039, "Content for CNAME record is invalid.");
  }
  return std::nullopt;
}

// A CNAME shares its name with no other record.
std::optional<Reply> Conflict(const State& state, const FakeRecord& r) {
  for (const auto& other : state.records) {
    // The id test keeps an updated record from conflicting with its own stored copy.
    if (other.zone_id != r.zone_id || other.id == r.id || other.name != r.name) continue;
    // Tested before the CNAME rules, so repeating a CNAME gives 81058 and not 81053. Two A records
    // with different content pass both.
    if (other.type == r.type && other.content == r.content) {
      return Refuse(400, 81058, "An identical record already exists.");
    }
    // A new CNAME beside a TXT, or a new A beside a CNAME, gives 81053; a new TXT beside a CNAME
    // falls through to 81054.
    if (r.type == "CNAME" || (other.type == "CNAME" && Proxiable(r.type))) {
      return Refuse(400, 81053, "An A, AAAA, or CNAME record with that host already exists.");
    }
    if (other.type == "CNAME") {
      return Refuse(400, 81054, "A CNAME record with that host already exists.");
    }
  }
  return std::nullopt;
}

Reply ListRecords(const State& state, const FakeZone& zone, const Call& call) {
  Paging paging = ReadPaging(call, 1, 5'000'000, 100);
  if (paging.refusal) return *paging.refusal;
  // Compared with full stored names: "www" is not completed with the zone here. An empty parameter
  // filters nothing.
  const std::string name = Lower(call.request.Param("name"));
  const std::string type = call.request.Param("type");
  std::vector<Json> items;
  for (const auto& r : state.records) {
    if (r.zone_id != zone.id) continue;
    if (!name.empty() && r.name != name) continue;
    if (!type.empty() && r.type != type) continue;
    items.push_back(RecordJson(zone, r));
  }
  return PageOf(items, paging);
}

Reply RecordNotFound() { return Refuse(404, 81044, "Record does not exist."); }

}  // namespace

// An empty optional means the path is not a DNS one; once the path fits, every outcome is a reply,
// errors included.
std::optional<Reply> RouteDNS(State& state, const Call& call) {
  const auto& s = call.segments;
  if (s.size() < 3 || s.size() > 4 || s[0] != "zones" || s[2] != "dns_records") {
    return std::nullopt;
  }
  FakeZone* zone = state.FindZone(s[1]);
  if (zone == nullptr) return NoRoute(call);
  if (!state.Sees(call.grant, zone->account_id)) return AuthenticationError();

  if (s.size() == 3) {
    if (call.method() == "GET") return ListRecords(state, *zone, call);
    if (call.method() != "POST") return MethodNotAllowed();
    FakeRecord record;
    record.zone_id = zone->id;
    if (auto refusal = ReadRecord(*zone, call.body, record)) return *refusal;
    if (auto refusal = Conflict(state, record)) return *refusal;
    // Assigned after both checks, so a refused create uses up no id and leaves the records
    // unchanged.
    record.id = state.NewHexId();
    state.records.push_back(record);
    return Ok(RecordJson(*zone, record));
  }

  // The zone is matched as well, so a record id from another zone answers 404.
  auto it = std::find_if(state.records.begin(), state.records.end(), [&](const FakeRecord& r) {
    return r.zone_id == zone->id && r.id == s[3];
  });
  if (it == state.records.end()) return RecordNotFound();
  if (call.method() == "GET") return Ok(RecordJson(*zone, *it));
  if (call.method() == "DELETE") {
    // Built before the erase, which invalidates `it`.
    Json result = {{"id", it->id}};
    state.records.erase(it);
    return Ok(std::move(result));
  }
  if (call.method() != "PUT" && call.method() != "PATCH") return MethodNotAllowed();
  // Changes go into a copy that replaces the stored record only after ReadRecord and Conflict both
  // pass.
  FakeRecord record = *it;
  nlohmann::json body = call.body;
  // A PATCH body that is not an object skips the merge and is refused by ReadRecord.
  if (call.method() == "PATCH" && body.is_object()) {
    // A partial update: the record's present fields, overwritten by the body's.
    nlohmann::json merged = {{"type", record.type},       {"name", record.name},
                             {"content", record.content}, {"proxied", record.proxied},
                             {"ttl", record.ttl},         {"comment", record.comment}};
    // Keys in the body win, even when null: {"ttl":300} changes the TTL alone, while {"ttl":null}
    // replaces the old TTL with null, which ReadRecord turns into 1.
    merged.update(body);
    body = std::move(merged);
  }
  if (auto refusal = ReadRecord(*zone, body, record)) return *refusal;
  if (auto refusal = Conflict(state, record)) return *refusal;
  *it = record;
  return Ok(RecordJson(*zone, record));
}

}  // namespace qv::fake
