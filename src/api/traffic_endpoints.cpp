/*
 * Builds the traffic answer by joining the store's mappings with the figures of the traffic
 * service. Mapped hostnames are collected, optionally narrowed to one, grouped by zone for the
 * service, and then matched back to the zone results by zone id and lower-case hostname. Missing
 * figures become null instead of zeros throughout, so a reader can tell no data from no traffic.
 * The factory at the end of the helpers supplies the service with sources that query Cloudflare.
 */
#include "api/traffic_endpoints.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/error_status.h"
#include "api/routes.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "http/query.h"
#include "publish/hostnames.h"
#include "publish/publisher.h"
#include "store/store.h"

namespace qv::api {

namespace {

// Traffic figures read with the stored credential.
class CloudSource final : public insight::TrafficSource {
 public:
  // Takes the client over, so a source keeps the client it was built with for its whole life.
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

using insight::TrafficPoint;

constexpr std::size_t kBusiestShown = 5;
// Indexed like TrafficPoint::classes, so the order here has to match the order of the classes
// there.
constexpr const char* kClassNames[insight::kStatusClasses] = {"2xx", "3xx", "4xx", "5xx"};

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
    // Without a domain bound to a zone there is nothing to ask analytics for, so the mapping is
    // left out of the answer.
    if (d == nullptr || d->zone_id.empty()) continue;
    const std::string host = ToLower(m.hostname);
    // The first mapping wins: App.example.com and app.example.com give one entry, carrying the id
    // of whichever the store lists first.
    if (std::ranges::any_of(out, [&](const MappedHost& h) { return h.hostname == host; })) continue;
    out.push_back({m.id, host, d->zone_id, d->name});
  }
  return out;
}

// Groups hostnames by zone in order of first appearance. Hosts a and b in zone 1 and c in zone 2
// give two requests, {a, b} and {c}.
std::vector<insight::ZoneRequest> ZoneRequests(const std::vector<MappedHost>& hosts) {
  std::vector<insight::ZoneRequest> zones;
  for (const auto& h : hosts) {
    auto it = std::ranges::find(zones, h.zone_id, &insight::ZoneRequest::zone_id);
    // insert may reallocate the vector, so the iterator is taken from its result; the old one
    // would no longer be valid.
    if (it == zones.end()) it = zones.insert(zones.end(), {h.zone_id, {}});
    it->hosts.push_back(h.hostname);
  }
  return zones;
}

JsonObject Classes(const TrafficPoint& p) {
  JsonObject out;
  for (int c = 0; c < insight::kStatusClasses; ++c) out.Add(kClassNames[c], p.classes[c]);
  return out;
}

// An empty series gives no object at all. When the plan has no status classes the status is null,
// because zeros would read as measured counts.
std::optional<JsonObject> TotalJson(const std::vector<TrafficPoint>& points, bool by_status) {
  if (points.empty()) return std::nullopt;
  const TrafficPoint t = insight::Total(points);
  JsonObject out;
  out.Add("bytes", t.bytes).Add("requests", t.requests);
  if (by_status) {
    out.Add("status", Classes(t));
  } else {
    out.AddNull("status");
  }
  return out;
}

// A series as parallel arrays, the form chart libraries draw directly.
std::optional<JsonObject> SeriesJson(const std::vector<TrafficPoint>& points, SysSeconds start,
                                     std::chrono::seconds step, bool by_status) {
  // Entry i of every array covers the step beginning at start + i * step: with hourly steps from
  // 10:00, entry 2 begins at 12:00. This holds only if the points are in order and without gaps.
  if (points.empty()) return std::nullopt;
  JsonArray requests, bytes;
  JsonArray classes[insight::kStatusClasses];
  for (const auto& p : points) {
    requests.Add(p.requests);
    bytes.Add(p.bytes);
    for (int c = 0; c < insight::kStatusClasses; ++c) classes[c].Add(p.classes[c]);
  }
  JsonObject out;
  out.Add("bytes", std::move(bytes))
      .Add("requests", std::move(requests))
      .Add("start", FormatTimestamp(start))
      .Add("step_seconds", step.count());
  if (by_status) {
    JsonObject status;
    for (int c = 0; c < insight::kStatusClasses; ++c) {
      status.Add(kClassNames[c], std::move(classes[c]));
    }
    out.Add("status", std::move(status));
  } else {
    out.AddNull("status");
  }
  return out;
}

// A plan's or a zone's note, null when there is none.
std::optional<std::string> Note(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

JsonObject ZoneJson(const insight::ZoneTraffic& z, const std::string& name, SysSeconds now) {
  // Null when the zone has no figures. Every read of the plan below is guarded by fetched for that
  // reason.
  const insight::TrafficPlan* plan = z.figures ? &z.figures->plan : nullptr;
  const bool fetched = plan != nullptr;
  JsonObject out;
  out.Add("days_available", fetched && plan->days_available)
      .Add("error", Note(z.error))
      .Add("hours_available", fetched && plan->hours_available)
      .Add("status_classes", fetched && plan->by_status)
      .Add("zone_id", z.zone_id)
      .Add("zone_name", name);
  if (fetched) {
    out.Add("age_seconds", (now - z.fetched_at).count())
        .Add("days_note", Note(plan->days_note))
        .Add("fetched_at", FormatTimestamp(z.fetched_at))
        .Add("hours_note", Note(plan->hours_note));
  } else {
    // The same keys are written as in the other branch, so the object has one shape whether or not
    // figures exist.
    out.AddNull("age_seconds").AddNull("days_note").AddNull("fetched_at").AddNull("hours_note");
  }
  return out;
}

// The host's series, none when its zone's figures hold no entry for it.
const insight::HostSeries& SeriesOf(const MappedHost& h, const insight::ZoneTraffic& z) {
  // Static because the function returns a reference, which must stay valid after the call. The
  // other return refers into z, so z has to outlive the result.
  static const insight::HostSeries kNone;
  if (!z.figures) return kNone;
  auto found = z.figures->hosts.find(h.hostname);
  return found != z.figures->hosts.end() ? found->second : kNone;
}

JsonObject HostJson(const MappedHost& h, const insight::ZoneTraffic& z) {
  const insight::HostSeries& s = SeriesOf(h, z);
  const bool by_status = z.figures && z.figures->plan.by_status;
  // The default ranges are never shown: without figures the series are empty, and SeriesJson
  // returns before it uses the start.
  const insight::TrafficRanges ranges =
      z.figures ? z.figures->plan.ranges : insight::TrafficRanges{};
  JsonObject out;
  out.Add("days", SeriesJson(s.days, ranges.days_start, std::chrono::hours(24), by_status))
      .Add("hostname", h.hostname)
      .Add("hours", SeriesJson(s.hours, ranges.hours_start, std::chrono::hours(1), by_status))
      .Add("mapping_id", h.mapping_id)
      .Add("total_24h", TotalJson(s.hours, by_status))
      .Add("total_7d", TotalJson(s.days, by_status))
      .Add("zone_id", h.zone_id);
  return out;
}

// The hostnames with the most requests over 24 hours, most first; none without traffic.
JsonArray Busiest(std::vector<std::pair<int64_t, std::string>> ranked) {
  std::erase_if(ranked, [](const auto& r) { return r.first <= 0; });
  // Equal counts are ordered by hostname, so the list does not change between identical requests.
  // From a 10, b 10, c 0 and d 30 the result is d, a, b.
  std::ranges::sort(ranked, [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  JsonArray out;
  for (std::size_t i = 0; i < ranked.size() && i < kBusiestShown; ++i) {
    out.Add(JsonObject().Add("hostname", ranked[i].second).Add("requests_24h", ranked[i].first));
  }
  return out;
}

}  // namespace

insight::TrafficSourceFactory CloudTrafficSource(store::Store& store) {
  // Holds the store by reference, so the store must outlive the factory. The client is built on
  // each call, so a credential changed in the store takes effect with the next source.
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
  // Narrowing happens before the zones are grouped, so only the zone of the wanted hostname is
  // requested.
  if (auto only = http::QueryParam(req.raw_query, "hostname")) {
    const std::string wanted = ToLower(TrimSpace(*only));
    std::erase_if(*hosts, [&](const MappedHost& h) { return h.hostname != wanted; });
    if (hosts->empty()) return http::WriteErr(res, 404, msg::kMappingNotFound);
  }
  const std::vector<insight::ZoneTraffic> zones = traffic_.Traffic(ZoneRequests(*hosts));
  const SysSeconds now = traffic_.Now();
  std::map<std::string, const insight::ZoneTraffic*> by_zone;
  // These pointers refer into zones, which is const and stays in scope until the answer is
  // written.
  for (const auto& z : zones) by_zone[z.zone_id] = &z;
  JsonArray hostnames;
  JsonArray zone_list;
  std::vector<std::pair<int64_t, std::string>> requests_24h;
  std::set<std::string> listed;
  for (const auto& h : *hosts) {
    // at() throws for an unknown key, so this relies on the service returning an entry for every
    // zone requested, including those whose fetch failed.
    const insight::ZoneTraffic& z = *by_zone.at(h.zone_id);
    hostnames.Add(HostJson(h, z));
    // A host without hourly points is left out of the ranking.
    if (const auto& hours = SeriesOf(h, z).hours; !hours.empty()) {
      requests_24h.emplace_back(insight::Total(hours).requests, h.hostname);
    }
    // insert reports true only for a new id, so each zone is listed once however many hostnames it
    // holds.
    if (listed.insert(h.zone_id).second) zone_list.Add(ZoneJson(z, h.zone_name, now));
  }
  http::WriteJSON(res, 200,
                  JsonObject()
                      .Add("busiest", Busiest(std::move(requests_24h)))
                      .Add("hostnames", std::move(hostnames))
                      .Add("zones", std::move(zone_list)));
}

}  // namespace qv::api
