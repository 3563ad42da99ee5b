// The fake Cloudflare's state and the pieces its route handlers share.
// Internal to the fake; callers hold the fake's lock around every use.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_cloudflare.h"

namespace qv::fake {

using Json = nlohmann::ordered_json;

struct TokenGrant {
  std::string id;          // the token's own id, as verification reports it
  std::string account_id;  // empty: a user token that sees every account
  std::set<std::string> denied;  // permissions taken away (kAccessAppsPermission, …)
};

// An Access application or reusable policy: the body last written, as sent.
struct FakeAccessObject {
  std::string id;
  std::string account_id;
  nlohmann::json body;
  std::string created_at;
  std::string updated_at;
};

struct State {
  std::vector<FakeAccount> accounts;
  std::map<std::string, TokenGrant> tokens;
  std::vector<FakeZone> zones;  // in the order they were added
  std::vector<FakeRecord> records;
  std::vector<FakeTunnel> tunnels;
  std::map<std::string, std::vector<nlohmann::json>> purges;
  std::vector<FakeAccessObject> access_apps;
  std::vector<FakeAccessObject> access_policies;
  std::vector<FakeIdentityProvider> identity_providers;
  std::vector<FakeAccessObject> alert_policies;  // notification policies, body as sent
  std::vector<FakeAccessObject> webhooks;        // webhook destinations, secret included
  bool config_as_string = false;
  std::map<std::string, std::vector<FakeTrafficBucket>> traffic;  // by zone id
  std::map<std::string, FakeAnalyticsLimits> analytics_limits;     // by zone id
  std::uint64_t next_id = 1;

  std::string NewHexId();  // 32 hex digits, like zone and record ids
  std::string NewUuid();   // like tunnel and connector ids
  const FakeAccount* FindAccount(std::string_view id) const;
  FakeZone* FindZone(std::string_view id);
  FakeTunnel* FindTunnel(std::string_view id);
  bool Sees(const TokenGrant& grant, std::string_view account_id) const;
};

// One authenticated request, split for routing.
struct Call {
  const RecordedRequest& request;
  std::vector<std::string> segments;  // of the path below the API prefix
  const TokenGrant& grant;
  nlohmann::json body;  // discarded when the body is not JSON
  const std::string& method() const { return request.method; }
};

struct Reply {
  int status = 200;
  Json body;
};

Reply Ok(Json result);
Reply Refuse(int status, int code, std::string message);
Reply Refuse(int status, const std::vector<ApiError>& errors);
Reply NoRoute(const Call& call);
Reply MethodNotAllowed();
Reply MalformedJson();
Reply AuthenticationError();

// Reads "page" and "per_page" from the query; a refusal when out of bounds.
struct Paging {
  int page = 1;
  int per_page = 20;
  std::optional<Reply> refusal;
};
Paging ReadPaging(const Call& call, int min_per_page, int max_per_page, int default_per_page);
// Answers one page of `items` with its result_info.
Reply PageOf(const std::vector<Json>& items, const Paging& paging);

std::string Now();  // RFC 3339, UTC, microseconds
std::string Base64(std::string_view bytes);
std::string Lower(std::string_view text);

// Route groups; nullopt when the path is not theirs.
std::optional<Reply> RouteAccounts(State& state, const Call& call);
std::optional<Reply> RouteZones(State& state, const Call& call);
std::optional<Reply> RouteDNS(State& state, const Call& call);
std::optional<Reply> RouteTunnels(State& state, const Call& call);
// POST /graphql, which answers {"data", "errors"} rather than the REST envelope.
std::optional<Reply> RouteGraphQL(State& state, const Call& call);
// Whether a POST /graphql body asks for the Settings node.
bool AsksSettings(const nlohmann::json& body);
std::optional<Reply> RouteAccess(State& state, const Call& call);
std::optional<Reply> RouteAlerting(State& state, const Call& call);

// JSON forms of the objects, as the service renders them.
Json TunnelJson(const FakeTunnel& tunnel);
Json AccessAppJson(const State& state, const FakeAccessObject& app);
Json AccessPolicyJson(const State& state, const FakeAccessObject& policy);
Json AlertPolicyJson(const FakeAccessObject& policy);

}  // namespace qv::fake
