#include "api/traffic_endpoints.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/error_status.h"
#include "api/routes.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_tree_answer.h"
#include "http/query.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::api {
namespace {

using insight::TrafficPoint;

constexpr std::size_t kBusiestShown = 5;
constexpr const char* kClassNames[insight::kStatusClasses] = {"2xx", "3xx", "4xx", "5xx"};

class CloudSource final : public insight::TrafficSource {
 public:
  explicit CloudSource(cf::Client client) : client_(std::move(client)) {}
  cf::AnalyticsResult<cf::AnalyticsLimits> Limits(const std::string& zone_id) override {
    return client_.AnalyticsLimitsOf(zone_id);
  }
  cf::AnalyticsResult<std::vector<cf::HostTrafficRow>> Rows(
      const cf::HostTrafficQuery& query) override {
    return client_.HostTraffic(query);
  }

 private:
  cf::Client client_;
};

// A mapped hostname and the zone it is published in.
struct MappedHost {
  int64_t mapping_id = 0;
  std::string hostname;  // lower case
  std::string zone_id;
  std::string zone_name;
};

// Every mapping whose domain is bound, one entry per hostname.
Result<std::vector<MappedHost>> MappedHosts(store::Store& store) {
  auto mappings = store.ListMappings();
  if (!mappings) return std::unexpected(mappings.error());
  auto domains = store.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  std::vector<MappedHost> out;
  for (const auto& m : *mappings) {
    const store::Domain* d = publish::DomainOfMapping(m, *domains);
    if (d == nullptr || d->zone_id.empty()) continue;
    const std::string host = ToLower(m.hostname);
    if (std::ranges::any_of(out, [&](const MappedHost& h) { return h.hostname == host; })) continue;
    out.push_back({m.id, host, d->zone_id, d->name});
  }
  return out;
}

std::vector<insight::ZoneRequest> ZoneRequests(const std::vector<MappedHost>& hosts) {
  std::vector<insight::ZoneRequest> zones;
  for (const auto& h : hosts) {
    auto it = std::ranges::find(zones, h.zone_id, &insight::ZoneRequest::zone_id);
    if (it == zones.end()) it = zones.insert(zones.end(), {h.zone_id, {}});
    it->hosts.push_back(h.hostname);
  }
  return zones;
}

OrderedJson Classes(const TrafficPoint& p) {
  return http::SortedObject({{kClassNames[0], p.classes[0]},
                             {kClassNames[1], p.classes[1]},
                             {kClassNames[2], p.classes[2]},
                             {kClassNames[3], p.classes[3]}});
}

OrderedJson TotalJson(const std::vector<TrafficPoint>& points, bool by_status) {
  if (points.empty()) return nullptr;
  const TrafficPoint t = insight::Total(points);
  return http::SortedObject({{"bytes", t.bytes},
                             {"requests", t.requests},
                             {"status", by_status ? Classes(t) : OrderedJson()}});
}

// A series as parallel arrays, the form chart libraries draw directly.
OrderedJson SeriesJson(const std::vector<TrafficPoint>& points, SysSeconds start,
                       std::chrono::seconds step, bool by_status) {
  if (points.empty()) return nullptr;
  OrderedJson requests = OrderedJson::array(), bytes = OrderedJson::array();
  OrderedJson classes[insight::kStatusClasses];
  for (auto& c : classes) c = OrderedJson::array();
  for (const auto& p : points) {
    requests.push_back(p.requests);
    bytes.push_back(p.bytes);
    for (int c = 0; c < insight::kStatusClasses; ++c) classes[c].push_back(p.classes[c]);
  }
  OrderedJson status = nullptr;
  if (by_status) {
    status = http::SortedObject({{kClassNames[0], std::move(classes[0])},
                                 {kClassNames[1], std::move(classes[1])},
                                 {kClassNames[2], std::move(classes[2])},
                                 {kClassNames[3], std::move(classes[3])}});
  }
  return http::SortedObject({{"bytes", std::move(bytes)},
                             {"requests", std::move(requests)},
                             {"start", FormatTimestamp(start)},
                             {"status", std::move(status)},
                             {"step_seconds", step.count()}});
}

OrderedJson Note(const std::string& text) {
  return text.empty() ? OrderedJson() : OrderedJson(text);
}

OrderedJson ZoneJson(const insight::ZoneTraffic& z, const std::string& name, SysSeconds now) {
  const insight::TrafficPlan* plan = z.figures ? &z.figures->plan : nullptr;
  const bool fetched = plan != nullptr;
  return http::SortedObject(
      {{"age_seconds", fetched ? OrderedJson((now - z.fetched_at).count()) : OrderedJson()},
       {"days_available", fetched && plan->days_available},
       {"days_note", fetched ? Note(plan->days_note) : OrderedJson()},
       {"error", Note(z.error)},
       {"fetched_at", fetched ? OrderedJson(FormatTimestamp(z.fetched_at)) : OrderedJson()},
       {"hours_available", fetched && plan->hours_available},
       {"hours_note", fetched ? Note(plan->hours_note) : OrderedJson()},
       {"status_classes", fetched && plan->by_status},
       {"zone_id", z.zone_id},
       {"zone_name", name}});
}

OrderedJson HostJson(const MappedHost& h, const insight::ZoneTraffic& z) {
  const insight::HostSeries* series = nullptr;
  if (z.figures) {
    auto found = z.figures->hosts.find(h.hostname);
    if (found != z.figures->hosts.end()) series = &found->second;
  }
  static const insight::HostSeries kNone;
  const insight::HostSeries& s = series != nullptr ? *series : kNone;
  const bool by_status = z.figures && z.figures->plan.by_status;
  const insight::TrafficRanges ranges =
      z.figures ? z.figures->plan.ranges : insight::TrafficRanges{};
  return http::SortedObject(
      {{"days", SeriesJson(s.days, ranges.days_start, std::chrono::hours(24), by_status)},
       {"hostname", h.hostname},
       {"hours", SeriesJson(s.hours, ranges.hours_start, std::chrono::hours(1), by_status)},
       {"mapping_id", h.mapping_id},
       {"total_24h", TotalJson(s.hours, by_status)},
       {"total_7d", TotalJson(s.days, by_status)},
       {"zone_id", h.zone_id}});
}

// The hostnames with the most requests over 24 hours, most first; none without traffic.
OrderedJson Busiest(const OrderedJson& hostnames) {
  std::vector<std::pair<int64_t, std::string>> ranked;
  for (const auto& h : hostnames) {
    const auto& total = h["total_24h"];
    if (total.is_null() || total["requests"].get<int64_t>() <= 0) continue;
    ranked.emplace_back(total["requests"].get<int64_t>(), h["hostname"].get<std::string>());
  }
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  OrderedJson out = OrderedJson::array();
  for (std::size_t i = 0; i < ranked.size() && i < kBusiestShown; ++i) {
    out.push_back(
        http::SortedObject({{"hostname", ranked[i].second}, {"requests_24h", ranked[i].first}}));
  }
  return out;
}

}  // namespace

insight::TrafficSourceFactory CloudTrafficSource(store::Store& store) {
  return [&store]() -> Result<std::unique_ptr<insight::TrafficSource>> {
    auto client = publish::CloudflareClient(store);
    if (!client) return std::unexpected(client.error());
    return std::make_unique<CloudSource>(std::move(*client));
  };
}

void TrafficEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/api/insight/traffic", this, &TrafficEndpoints::Traffic);
}

void TrafficEndpoints::Traffic(http::Request& req, http::Response& res) {
  auto hosts = MappedHosts(store_);
  if (!hosts) return WriteError(res, hosts.error());
  if (auto only = http::QueryParam(req.raw_query, "hostname")) {
    const std::string wanted = ToLower(TrimSpace(*only));
    std::erase_if(*hosts, [&](const MappedHost& h) { return h.hostname != wanted; });
    if (hosts->empty()) return http::WriteErr(res, 404, msg::kMappingNotFound);
  }
  const std::vector<insight::ZoneTraffic> zones = traffic_.Traffic(ZoneRequests(*hosts));
  const SysSeconds now = traffic_.Now();
  std::map<std::string, const insight::ZoneTraffic*> by_zone;
  for (const auto& z : zones) by_zone[z.zone_id] = &z;
  OrderedJson hostnames = OrderedJson::array();
  OrderedJson zone_list = OrderedJson::array();
  std::set<std::string> listed;
  for (const auto& h : *hosts) {
    const insight::ZoneTraffic& z = *by_zone.at(h.zone_id);
    hostnames.push_back(HostJson(h, z));
    if (listed.insert(h.zone_id).second) zone_list.push_back(ZoneJson(z, h.zone_name, now));
  }
  OrderedJson busiest = Busiest(hostnames);
  http::WriteJSON(res, 200,
                  http::SortedObject({{"busiest", std::move(busiest)},
                                      {"hostnames", std::move(hostnames)},
                                      {"zones", std::move(zone_list)}}));
}

}  // namespace qv::api
