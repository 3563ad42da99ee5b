#include "cf/analytics.h"

#include <fmt/core.h>

#include <nlohmann/json.hpp>

#include "cf/client.h"
#include "cf/ids.h"
#include "cf/transport.h"
#include "core/messages.h"

namespace qv::cf {
namespace {

using nlohmann::json;

// Counted in bytes, as Truncate does; the ellipsis it adds comes on top.
constexpr std::size_t kAnswerShownInFailures = 200;

// Pairs a fault with an error of kind kUpstream, so that callers can branch on the fault while the
// operator reads the text.
AnalyticsError AnalyticsFailure(AnalyticsFault fault, std::string text) {
  return {fault, Error(std::move(text), ErrorKind::kUpstream)};
}

// Sorts a GraphQL error by the wording Cloudflare documents for each kind; the budget
// code is the only machine-readable marker it documents.
AnalyticsError ClassifyError(const json& error) {
  const std::string message = error.value("message", std::string());
  const json ext = error.value("extensions", json::object());
  const bool budget = ext.is_object() && ext.value("code", std::string()) == "budget";
  auto has = [&](std::string_view words) { return message.find(words) != std::string::npos; };
  if (budget || has("rate limit") || has("quota exceeded") || has("budget depleted") ||
      has("limit reached")) {
    return AnalyticsFailure(AnalyticsFault::kRateLimited,
                            fmt::format(msg::kTrafficRateLimited, message));
  }
  if (has("older than")) {
    return AnalyticsFailure(AnalyticsFault::kTooOld, fmt::format(msg::kTrafficTooOld, message));
  }
  if (has("does not have access") || has("not authorized") || has("authz")) {
    return AnalyticsFailure(AnalyticsFault::kNoAccess, fmt::format(msg::kTrafficNoAccess, message));
  }
  if (has("your plan") || has("cannot be more than")) {
    return AnalyticsFailure(AnalyticsFault::kPlan, fmt::format(msg::kTrafficPlan, message));
  }
  return AnalyticsFailure(AnalyticsFault::kOther, fmt::format(msg::kTrafficQueryFailed, message));
}

AnalyticsError BadAnswer(const HttpResponse& response) {
  return AnalyticsFailure(AnalyticsFault::kOther,
                          fmt::format(msg::kTrafficBadAnswer, response.status,
                                      Truncate(response.body, kAnswerShownInFailures)));
}

// A token refused as a whole gets the REST refusal (401/403) rather than a GraphQL error.
AnalyticsError Refused(const HttpResponse& response, const json& answer) {
  // The fallback, such as "HTTP 403", for a body with no error message to quote.
  std::string said = fmt::format("HTTP {}", response.status);
  // The tests depend on their order: `answer` may be a discarded parse, and indexing a const json
  // by a missing key or past its end is undefined, so each check guards the next.
  if (answer.is_object() && answer.contains("errors") && answer["errors"].is_array() &&
      !answer["errors"].empty() && answer["errors"][0].is_object()) {
    said = answer["errors"][0].value("message", said);
  }
  return AnalyticsFailure(AnalyticsFault::kNoAccess, fmt::format(msg::kTrafficNoAccess, said));
}

// For two windows this gives "$zoneTag: string, $hosts: [string!], $s0: Time, $e0: Time, $s1:
// Time, $e1: Time". HostTraffic must supply a value under each of these names.
std::string VariableList(std::size_t windows) {
  std::string out = "$zoneTag: string, $hosts: [string!]";
  for (std::size_t i = 0; i < windows; ++i) out += fmt::format(", $s{0}: Time, $e{0}: Time", i);
  return out;
}

// Decodes one dataset row; throws nlohmann's exception on a wrong type.
HostTrafficRow DecodeRow(const json& row) {
  HostTrafficRow out;
  out.requests = row.value("count", int64_t{0});
  const json sum = row.value("sum", json::object());
  // A null or missing sum counts as 0 bytes and does not fail the row.
  out.bytes = sum.is_object() ? sum.value("edgeResponseBytes", int64_t{0}) : 0;
  // Dimensions, host and hour are mandatory: at() throws when one is missing, because a count
  // without them cannot be placed.
  const json dims = row.at("dimensions");
  out.host = dims.at("clientRequestHTTPHost").get<std::string>();
  auto hour = ParseTimestamp(dims.at("datetimeHour").get<std::string>());
  // Thrown as a json exception so that the single catch in HostTraffic handles it like a wrongly
  // typed field.
  if (!hour) throw json::other_error::create(501, "datetimeHour is not a time", &row);
  out.hour = *hour;
  // The dimension is absent when the query did not ask for it; the status then keeps its default
  // of 0.
  if (auto status = dims.find(kStatusField); status != dims.end() && !status->is_null()) {
    out.status = status->get<int>();
  }
  return out;
}

// A missing, null or non-integer value becomes 0, which AnalyticsLimits defines as "the answer did
// not say".
std::chrono::seconds Seconds(const json& node, const char* key) {
  auto it = node.find(key);
  if (it == node.end() || !it->is_number_integer()) return std::chrono::seconds{0};
  return std::chrono::seconds{it->get<int64_t>()};
}

}  // namespace

std::string LimitsQueryText() {
  return "query TrafficLimits($zoneTag: string) { viewer { zones(filter: {zoneTag: $zoneTag}) "
         "{ settings { httpRequestsAdaptiveGroups { enabled availableFields maxDuration "
         "notOlderThan maxPageSize } } } } }";
}

std::string HostTrafficQueryText(const HostTrafficQuery& query) {
  // Newest hours first: when a window holds more rows than `limit`, the oldest are lost,
  // never the hours the console shows first.
  const std::string fields = fmt::format(
      "count sum {{ edgeResponseBytes }} dimensions {{ datetimeHour clientRequestHTTPHost{} }}",
      query.by_status ? std::string(" ") + kStatusField : "");
  std::string nodes;
  for (std::size_t i = 0; i < query.windows.size(); ++i) {
    // Doubled braces come out as single ones. `fields` was formatted earlier and is inserted as an
    // argument, so its own braces are not read again. Window 0 becomes node w0, filtered by $s0
    // and $e0, and `limit` applies to each node separately.
    nodes += fmt::format(
        " w{0}: httpRequestsAdaptiveGroups(limit: {1}, orderBy: [datetimeHour_DESC], filter: "
        "{{datetime_geq: $s{0}, datetime_lt: $e{0}, clientRequestHTTPHost_in: $hosts, "
        "requestSource: \"eyeball\"}}) {{ {2} }}",
        i, query.limit, fields);
  }
  return fmt::format(
      "query HostTraffic({}) {{ viewer {{ zones(filter: {{zoneTag: $zoneTag}}) {{{} }} }} }}",
      VariableList(query.windows.size()), nodes);
}

namespace {

// Sends one GraphQL request and returns data.viewer.zones[0], or the failure it was.
AnalyticsResult<json> Graphql(const std::string& api_base, const std::string& token,
                              std::string_view zone_id, const std::string& query, json variables) {
  if (auto ok = CheckZoneID(zone_id); !ok) {
    return std::unexpected(AnalyticsError{AnalyticsFault::kOther, ok.error()});
  }
  variables["zoneTag"] = std::string(zone_id);
  HttpRequest request;
  request.method = "POST";
  request.url = api_base + "/graphql";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.body = json{{"query", query}, {"variables", std::move(variables)}}.dump();
  auto response = Perform(request, "/graphql");
  if (!response) {
    return std::unexpected(AnalyticsFailure(
        AnalyticsFault::kOther, fmt::format(msg::kTrafficQueryFailed, response.error().text())));
  }
  json answer = json::parse(response->body, nullptr, /*allow_exceptions=*/false);
  if (response->status == 401 || response->status == 403) {
    return std::unexpected(Refused(*response, answer));
  }
  if (answer.is_discarded() || !answer.is_object()) return std::unexpected(BadAnswer(*response));
  if (auto errors = answer.find("errors"); errors != answer.end() && errors->is_array() &&
                                           !errors->empty() && (*errors)[0].is_object()) {
    return std::unexpected(ClassifyError((*errors)[0]));
  }
  try {
    const json& zones = answer.at("data").at("viewer").at("zones");
    // A zone the token does not see is simply left out of the list.
    if (zones.empty()) {
      return std::unexpected(AnalyticsFailure(
          AnalyticsFault::kNoAccess,
          fmt::format(msg::kTrafficNoAccess, fmt::format(msg::kTrafficZoneNotSeen, zone_id))));
    }
    return zones.at(0);
  } catch (const json::exception&) {
    return std::unexpected(BadAnswer(*response));
  }
}

}  // namespace

AnalyticsResult<AnalyticsLimits> Client::AnalyticsLimitsOf(std::string_view zone_id) {
  auto zone = Graphql(api_base_, token_, zone_id, LimitsQueryText(), json::object());
  if (!zone) return std::unexpected(std::move(zone.error()));
  AnalyticsLimits limits;
  const json settings = zone->value("settings", json::object());
  const json node = settings.is_object()
                        ? settings.value("httpRequestsAdaptiveGroups", json::object())
                        : json::object();
  if (!node.is_object()) return limits;
  if (auto it = node.find("enabled"); it != node.end() && it->is_boolean()) {
    limits.enabled = it->get<bool>();
  }
  limits.max_duration = Seconds(node, "maxDuration");
  limits.not_older_than = Seconds(node, "notOlderThan");
  limits.max_page_size = static_cast<int>(node.value("maxPageSize", int64_t{0}));
  if (auto it = node.find("availableFields"); it != node.end() && it->is_array()) {
    for (const auto& field : *it) {
      if (field.is_string()) limits.available_fields.push_back(field.get<std::string>());
    }
  }
  return limits;
}

AnalyticsResult<std::vector<HostTrafficRow>> Client::HostTraffic(const HostTrafficQuery& query) {
  json variables = {{"hosts", query.hosts}};
  for (std::size_t i = 0; i < query.windows.size(); ++i) {
    variables[fmt::format("s{}", i)] = FormatTimestamp(query.windows[i].start);
    variables[fmt::format("e{}", i)] = FormatTimestamp(query.windows[i].end);
  }
  auto zone =
      Graphql(api_base_, token_, query.zone_id, HostTrafficQueryText(query), std::move(variables));
  if (!zone) return std::unexpected(std::move(zone.error()));
  std::vector<HostTrafficRow> rows;
  try {
    for (std::size_t i = 0; i < query.windows.size(); ++i) {
      auto node = zone->find(fmt::format("w{}", i));
      if (node == zone->end() || node->is_null()) continue;
      for (const auto& row : *node) rows.push_back(DecodeRow(row));
    }
  } catch (const json::exception& e) {
    return std::unexpected(
        AnalyticsFailure(AnalyticsFault::kOther, fmt::format(msg::kTrafficQueryFailed, e.what())));
  }
  return rows;
}

}  // namespace qv::cf
