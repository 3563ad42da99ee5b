// POST /graphql: the Settings node and httpRequestsAdaptiveGroups of one zone, read from
// the query text far enough to answer the panel's queries and the documented examples.
#include <fmt/core.h>

#include <algorithm>
#include <regex>
#include <tuple>

#include "core/timestamp.h"
#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

using std::chrono::sys_seconds;

// One use of the dataset in the query. Filter values stay as raw query text until Value resolves
// them; a limit of 0 means no limit.
struct Node {
  std::string alias;
  int limit = 0;
  bool descending = false;
  std::map<std::string, std::string> filter;  // key -> "$var", "\"text\"" or a number
};

Reply GraphQLAnswer(Json data) { return {200, {{"data", std::move(data)}, {"errors", nullptr}}}; }

// Errors also travel with status 200, so a client has to look at "errors" rather than at the
// status.
Reply GraphQLError(std::string message, Json path) {
  return {200,
          {{"data", nullptr},
           {"errors", Json::array({{{"message", std::move(message)},
                                    {"path", std::move(path)},
                                    {"extensions", {{"timestamp", Now()}}}}})}}};
}

Json ZonesOf(Json zone) { return {{"viewer", {{"zones", Json::array({std::move(zone)})}}}}; }

// Finds each use of the dataset by pattern instead of parsing GraphQL. The argument text ends at
// the first ")", so an argument containing one would be cut short.
std::vector<Node> DatasetNodes(const std::string& query) {
  static const std::regex node_re(
      R"((?:(\w+)\s*:\s*)?httpRequestsAdaptiveGroups\s*\(([^)]*)\))");
  // Nested filters need no special handling: in "filter: {datetime_geq: $from}" the brace is not a
  // value, so "filter" is passed over and the inner pair matches.
  static const std::regex arg_re(R"((\w+)\s*:\s*(\$\w+|"[^"]*"|\[\w+\]|\d+))");
  std::vector<Node> nodes;
  for (std::sregex_iterator it(query.begin(), query.end(), node_re), end; it != end; ++it) {
    Node node;
    // The alias becomes the key of the rows in the answer, with the dataset's name standing in
    // when there is none.
    node.alias = (*it)[1].matched ? (*it)[1].str() : "httpRequestsAdaptiveGroups";
    const std::string args = (*it)[2];
    for (std::sregex_iterator a(args.begin(), args.end(), arg_re); a != end; ++a) {
      const std::string key = (*a)[1], value = (*a)[2];
      if (key == "limit") {
        node.limit = std::stoi(value);
      } else if (key == "orderBy") {
        // Only the direction is read, from a value such as [datetimeHour_DESC]; the field itself
        // is ignored.
        node.descending = value.find("_DESC") != std::string::npos;
      } else {
        node.filter[key] = value;
      }
    }
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// The value of a filter entry: a variable's value or the literal.
nlohmann::json Value(const std::string& text, const nlohmann::json& vars) {
  // "$from" looks up "from"; a variable that was not sent gives null, as if the filter were
  // absent.
  if (text.starts_with("$")) {
    auto it = vars.find(text.substr(1));
    return it == vars.end() ? nlohmann::json() : *it;
  }
  // Drops the two quotes and leaves any escapes inside as they are.
  if (text.starts_with("\"")) return text.substr(1, text.size() - 2);
  return nlohmann::json::parse(text, nullptr, false);
}

// Null and other non-strings give no time, which Rows reports as a missing datetime filter.
std::optional<sys_seconds> TimeOf(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return ParseTimestamp(v.get<std::string>());
}

// The filter entry's value; null when the filter does not have it.
nlohmann::json Filter(const Node& node, const std::string& key, const nlohmann::json& vars) {
  auto it = node.filter.find(key);
  return it == node.filter.end() ? nlohmann::json() : Value(it->second, vars);
}

// The rows of one node, or the error the service gives for its range.
std::optional<Reply> Rows(const Node& node, const nlohmann::json& vars, const std::string& query,
                          const std::vector<FakeTrafficBucket>& buckets,
                          const FakeAnalyticsLimits& limits, Json& rows) {
  const Json path = {"viewer", "zones", "0", node.alias};
  auto start = TimeOf(Filter(node, "datetime_geq", vars));
  auto end = TimeOf(Filter(node, "datetime_lt", vars));
  if (!start || !end) return GraphQLError("error parsing args: datetime filter required", path);
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // Only the start is checked against the age limit, and a start exactly at the limit passes.
  if (*start < now - std::chrono::seconds(limits.not_older_than)) {
    return GraphQLError(fmt::format("cannot request data older than {}s", limits.not_older_than),
                        path);
  }
  // The service's wording for this case is not documented.
  if (*end - *start > std::chrono::seconds(limits.max_duration)) {
    return GraphQLError(fmt::format("time range is wider than {}s", limits.max_duration), path);
  }
  std::vector<std::string> hosts;
  // Both host filters feed one list, and a bucket needs to match any entry. An empty list filters
  // nothing.
  if (auto one = Filter(node, "clientRequestHTTPHost", vars); one.is_string()) {
    hosts.push_back(one.get<std::string>());
  }
  if (auto list = Filter(node, "clientRequestHTTPHost_in", vars); list.is_array()) {
    // A non-string entry becomes "" instead of being dropped, so a list of such entries still
    // narrows the result.
    for (const auto& h : list) hosts.push_back(h.is_string() ? h.get<std::string>() : "");
  }
  const auto wanted_source = Filter(node, "requestSource", vars);
  const std::string source = wanted_source.is_string() ? wanted_source.get<std::string>() : "";
  // Searched in the whole query, so all nodes in it are grouped the same way.
  const bool by_status = query.find("edgeResponseStatus") != std::string::npos;
  // Grouped by (hour, host, status) as asked.
  std::map<std::tuple<sys_seconds, std::string, int>, std::pair<int64_t, int64_t>> groups;
  for (const auto& b : buckets) {
    // The start is included and the end is not, so adjacent ranges never count an hour twice.
    if (b.hour < *start || b.hour >= *end) continue;
    if (!hosts.empty() && std::ranges::find(hosts, b.host) == hosts.end()) continue;
    if (!source.empty() && b.source != source) continue;
    // Without the status every bucket gets 0 there, so buckets for 200 and 404 with 10 and 2
    // requests in the same hour and host merge into one row of 12.
    auto& g = groups[{b.hour, b.host, by_status ? b.status : 0}];
    g.first += b.requests;
    g.second += b.bytes;
  }
  std::vector<Json> out;
  // The map yields rows by hour, then host, then status, which is the ascending order.
  for (const auto& [key, sums] : groups) {
    Json dims = {{"datetimeHour", FormatTimestamp(std::get<0>(key))},
                 {"clientRequestHTTPHost", std::get<1>(key)}};
    if (by_status) dims["edgeResponseStatus"] = std::get<2>(key);
    out.push_back({{"count", sums.first},
                   {"dimensions", std::move(dims)},
                   {"sum", {{"edgeResponseBytes", sums.second}}}});
  }
  // Reverses the hosts and statuses within an hour as well as the hours.
  if (node.descending) std::ranges::reverse(out);
  // Cut after the reversal, so a descending query keeps the latest hours.
  if (node.limit > 0 && out.size() > static_cast<std::size_t>(node.limit)) out.resize(node.limit);
  rows = Json(out);
  return std::nullopt;
}

Json SettingsJson(const FakeAnalyticsLimits& limits) {
  return {{"settings",
           {{"httpRequestsAdaptiveGroups",
             {{"enabled", limits.enabled},
              {"availableFields", limits.available_fields},
              {"maxDuration", limits.max_duration},
              {"notOlderThan", limits.not_older_than},
              {"maxPageSize", limits.max_page_size}}}}}};
}

}  // namespace

// True wherever the word "settings" occurs in the query. The body must be an object, since value()
// throws on other types; RouteGraphQL checks that first.
bool AsksSettings(const nlohmann::json& body) {
  const std::string query = body.value("query", "");
  return query.find("settings") != std::string::npos;
}

std::optional<Reply> RouteGraphQL(State& state, const Call& call) {
  if (call.segments.size() != 1 || call.segments[0] != "graphql") return std::nullopt;
  if (call.method() != "POST") return MethodNotAllowed();
  if (!call.body.is_object() || !call.body.contains("query") || !call.body["query"].is_string()) {
    return GraphQLError("error parsing request: query required", nullptr);
  }
  const std::string query = call.body["query"];
  // The service wants the query on one line.
  if (query.find('\n') != std::string::npos) {
    return GraphQLError("error parsing query: newline in query string", nullptr);
  }
  const nlohmann::json vars = call.body.value("variables", nlohmann::json::object());
  // The zone comes from the "zoneTag" variable alone; an id written into the query text is not
  // read.
  const std::string zone_id = vars.value("zoneTag", "");
  FakeZone* zone = state.FindZone(zone_id);
  // An unknown zone and one the grant cannot see get the same empty list, not an error.
  if (zone == nullptr || !state.Sees(call.grant, zone->account_id)) {
    return GraphQLAnswer({{"viewer", {{"zones", Json::array()}}}});
  }
  const FakeAnalyticsLimits limits = state.analytics_limits[zone_id];
  // Answered before the `enabled` check, so a zone without the dataset can still report that it is
  // disabled.
  if (AsksSettings(call.body)) return GraphQLAnswer(ZonesOf(SettingsJson(limits)));
  Json result = Json::object();
  for (const auto& node : DatasetNodes(query)) {
    if (!limits.enabled) {
      return GraphQLError("httpRequestsAdaptiveGroups is not available for your plan. Upgrade to "
                          "a higher plan.",
                          {"viewer", "zones", "0", node.alias});
    }
    Json rows;
    // The first refusal replaces the whole answer, including rows already gathered for earlier
    // nodes.
    if (auto refused = Rows(node, vars, query, state.traffic[zone_id], limits, rows)) {
      return refused;
    }
    // Nodes sharing a key overwrite each other, so a query using the dataset twice needs distinct
    // aliases.
    result[node.alias] = std::move(rows);
  }
  return GraphQLAnswer(ZonesOf(std::move(result)));
}

}  // namespace qv::fake
