// Zones, zone settings and cache purge.
#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <regex>

#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

// The accepted values in seconds. Setting looks for an exact match, so 300 is accepted and 301 is
// refused, not rounded.
constexpr std::array kBrowserCacheTTLs = {
    0,      30,     60,      120,     300,     1200,    1800,     3600,    7200,   10800,
    14400,  18000,  28800,   43200,   57600,   72000,   86400,    172800,  259200, 345600,
    432000, 691200, 1382400, 2073600, 2678400, 5356800, 16070400, 31536000};

// A purge takes at most 30 URLs on the plans the panel is used with.
constexpr std::size_t kMaxPurgeFiles = 30;

bool IsAbsoluteURL(const std::string& url) {
  static const std::regex kURL(R"(^https?://[^\s/?#]+([/?#]\S*)?$)", std::regex::icase);
  return std::regex_match(url, kURL);
}

Json ZoneJson(const State& state, const FakeZone& zone) {
  const FakeAccount* account = state.FindAccount(zone.account_id);
  return {{"id", zone.id},
          {"name", zone.name},
          {"status", zone.status},
          {"paused", false},
          {"type", "full"},
          {"development_mode", zone.development_mode ? 10800 : 0},
          {"name_servers", zone.name_servers},
          {"original_name_servers", Json::array()},
          {"original_registrar", nullptr},
          {"original_dnshost", nullptr},
          {"created_on", "2024-01-01T00:00:00.000000Z"},
          {"modified_on", "2024-01-01T00:00:00.000000Z"},
          {"activated_on", zone.status == "active" ? Json("2024-01-01T00:00:00.000000Z") : Json()},
          {"owner", {{"id", nullptr}, {"type", "user"}, {"email", nullptr}}},
          {"account", {{"id", zone.account_id}, {"name", account ? account->name : ""}}},
          {"permissions", {"#zone:read", "#zone:edit"}},
          {"plan", {{"id", "0feeeeeeeeeeeeeeeeeeeeeeeeeeeeee"}, {"name", "Free Website"}}},
          {"meta", {{"step", 2}, {"phishing_detected", false}}}};
}

Reply ListZones(const State& state, const Call& call) {
  // A per_page below 5 is refused here, unlike in the tunnel list, which accepts 1.
  Paging paging = ReadPaging(call, 5, 50, 20);
  if (paging.refusal) return *paging.refusal;
  const std::string name = Lower(call.request.Param("name"));
  const std::string account = call.request.Param("account.id");
  const std::string status = call.request.Param("status");
  std::vector<Json> items;
  for (const auto& zone : state.zones) {
    // Zones the token cannot see are left out silently, so they do not show in the total count
    // either. The filters after it combine, and an empty one is ignored.
    if (!state.Sees(call.grant, zone.account_id)) continue;
    if (!name.empty() && Lower(zone.name) != name) continue;
    if (!account.empty() && zone.account_id != account) continue;
    if (!status.empty() && zone.status != status) continue;
    items.push_back(ZoneJson(state, zone));
  }
  return PageOf(items, paging);
}

Reply CreateZone(State& state, const Call& call) {
  const auto& body = call.body;
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  auto name_it = body.find("name");
  if (name_it == body.end() || !name_it->is_string()) {
    return Refuse(400, 1001, "name is required");
  }
  // One or more labels that start with a letter or digit and end in a dot, then a last label of 2
  // to 20 characters. "example.com" passes; "localhost", "-a.com" and "example.c" do not.
  static const std::regex kDomain(R"(^([a-zA-Z0-9][\-a-zA-Z0-9]*\.)+[\-a-zA-Z0-9]{2,20}$)");
  // Lowered before it is checked and stored, so the duplicate check below can compare exactly and
  // "Example.com" collides with "example.com".
  const std::string name = Lower(name_it->get<std::string>());
  if (name.size() > 253 || !std::regex_match(name, kDomain)) {
    return Refuse(400, 1097, "The domain name is invalid");
  }
  auto account_it = body.find("account");
  // The order matters: contains needs an object, and operator[] on a const object needs the key to
  // exist.
  if (account_it == body.end() || !account_it->is_object() || !account_it->contains("id") ||
      !(*account_it)["id"].is_string()) {
    return Refuse(400, 1001, "account.id is required");
  }
  const std::string account_id = (*account_it)["id"].get<std::string>();
  if (!state.Sees(call.grant, account_id)) return AuthenticationError();
  // Compares with the zones of all accounts, so a name held by an account the token cannot see is
  // refused as well.
  for (const auto& zone : state.zones) {
    if (zone.name == name) return Refuse(400, 1061, name + " already exists");
  }
  FakeZone zone;
  zone.id = state.NewHexId();
  zone.name = name;
  zone.account_id = account_id;
  // With this status ZoneJson reports activated_on as null.
  zone.status = "pending";  // until the registrar points at the name servers
  zone.name_servers = {"ada.ns.cloudflare.com", "bob.ns.cloudflare.com"};
  state.zones.push_back(zone);
  return Ok(ZoneJson(state, zone));
}

// PATCH validates, stores and then falls through to the rendering that GET uses, so both answer in
// the same form. Code that treats the setting as not development_mode takes it for
// browser_cache_ttl; RouteZones passes no third name.
Reply Setting(FakeZone& zone, const Call& call, const std::string& setting) {
  if (call.method() == "PATCH") {
    const auto& body = call.body;
    if (body.is_discarded() || !body.is_object()) return MalformedJson();
    auto value = body.find("value");
    auto invalid = [&] { return Refuse(400, 1007, "Invalid value for zone setting " + setting); };
    if (value == body.end()) return invalid();
    if (setting == "development_mode") {
      if (!value->is_string() || (*value != "on" && *value != "off")) return invalid();
      zone.development_mode = *value == "on";
    } else {
      // The JSON type must be an integer: "3600" as a string and 3600.0 are refused.
      if (!value->is_number_integer()) return invalid();
      int seconds = value->get<int>();
      if (std::find(kBrowserCacheTTLs.begin(), kBrowserCacheTTLs.end(), seconds) ==
          kBrowserCacheTTLs.end()) {
        return invalid();
      }
      zone.browser_cache_ttl = seconds;
    }
  } else if (call.method() != "GET") {
    return MethodNotAllowed();
  }
  Json result = {{"id", setting}, {"editable", true}, {"modified_on", Now()}};
  if (setting == "development_mode") {
    result["value"] = zone.development_mode ? "on" : "off";
    // A fixed figure while the mode is on; it does not count down between requests.
    result["time_remaining"] = zone.development_mode ? 10800 : 0;
  } else {
    result["value"] = zone.browser_cache_ttl;
  }
  return Ok(std::move(result));
}

Reply Purge(State& state, const FakeZone& zone, const Call& call) {
  if (call.method() != "POST") return MethodNotAllowed();
  const auto& body = call.body;
  if (body.is_discarded() || !body.is_object()) return MalformedJson();
  bool asks = body.value("purge_everything", false) == true;
  // An empty array does not count as asking, so {"files": []} alone is refused, while it does no
  // harm beside purge_everything.
  for (const char* key : {"files", "tags", "hosts", "prefixes"}) {
    auto it = body.find(key);
    if (it != body.end() && it->is_array() && !it->empty()) asks = true;
  }
  if (!asks) {
    return Refuse(400, 1012,
                  "Request must contain one of \"purge_everything\", \"files\", \"tags\", "
                  "\"hosts\" or \"prefixes\"");
  }
  if (auto files = body.find("files"); files != body.end() && files->is_array()) {
    // Exactly 30 files pass and 31 are refused.
    if (files->size() > kMaxPurgeFiles) {
      return Refuse(400, 1018, fmt::format("Only {} files can be purged at once", kMaxPurgeFiles));
    }
    for (const auto& file : *files) {
      // An entry is either the URL itself or an object with a "url" field. An object without one
      // yields null, which the string check then refuses.
      const auto& url = file.is_object() ? file.value("url", nlohmann::json()) : file;
      if (!url.is_string() || !IsAbsoluteURL(url.get<std::string>())) {
        return Refuse(400, 1016, "Invalid url in files: " + file.dump());
      }
    }
  }
  // Hosts need only be non-empty strings. The contents of tags and prefixes are not checked.
  if (auto hosts = body.find("hosts"); hosts != body.end() && hosts->is_array()) {
    for (const auto& host : *hosts) {
      if (!host.is_string() || host.get<std::string>().empty()) {
        return Refuse(400, 1016, "Invalid host in hosts: " + host.dump());
      }
    }
  }
  // Reached after the last check, so one bad entry keeps the whole request out of the record. The
  // body is stored as sent, and the zone's list is created on its first purge.
  state.purges[zone.id].push_back(body);
  return Ok({{"id", zone.id}});
}

}  // namespace

std::optional<Reply> RouteZones(State& state, const Call& call) {
  const auto& s = call.segments;
  if (s.empty() || s[0] != "zones") return std::nullopt;
  if (s.size() == 1) {
    if (call.method() == "GET") return ListZones(state, call);
    if (call.method() == "POST") return CreateZone(state, call);
    return MethodNotAllowed();
  }
  // Must come before the zone lookup, so that DNS requests for an unknown zone are also left to
  // their own route group.
  if (s.size() >= 3 && s[2] == "dns_records") return std::nullopt;
  FakeZone* zone = state.FindZone(s[1]);
  // An unknown zone gets the no-route 404, whereas a zone of an account the token cannot see gets
  // a 403.
  if (zone == nullptr) return NoRoute(call);
  if (!state.Sees(call.grant, zone->account_id)) return AuthenticationError();
  if (s.size() == 2) {
    if (call.method() != "GET") return MethodNotAllowed();
    return Ok(ZoneJson(state, *zone));
  }
  // Settings other than these two fall through to NoRoute at the end.
  if (s.size() == 4 && s[2] == "settings" &&
      (s[3] == "development_mode" || s[3] == "browser_cache_ttl")) {
    return Setting(*zone, call, s[3]);
  }
  if (s.size() == 3 && s[2] == "purge_cache") return Purge(state, *zone, call);
  return NoRoute(call);
}

}  // namespace qv::fake
