/*
 * Builds the whole text of a metrics scrape in memory and answers it in one piece. Each writer
 * appends its families to one shared Exposition, announcing a family before its samples, so the
 * order of the calls in the handler is the order of the output. Request and Cloudflare figures are
 * snapshots of counters kept elsewhere in the process, while the others are read during the
 * scrape. A store error is logged and costs the families that depend on it, not the scrape.
 */
#include "api/metrics_endpoints.h"

#include <array>

#include "api/insight_gathering.h"
#include "api/routes.h"
#include "connector/manager.h"
#include "core/log_line.h"
#include "core/version.h"
#include "insight/health_monitor.h"
#include "metrics/exposition.h"
#include "metrics/panel_metrics.h"
#include "store/store.h"

namespace qv::api {

namespace {

using metrics::Exposition;
using metrics::Label;

// One sample per counter of `family`, its label values named by `names`.
template <size_t N>
void WriteCounters(Exposition& out, std::string_view name, std::string_view help,
                   const metrics::CounterFamily& family,
                   const std::array<std::string_view, N>& names) {
  // Announced even when the snapshot is empty, so the family is described before its first event
  // is counted.
  out.Family(name, "counter", help);
  for (const auto& [values, count] : family.Snapshot()) {
    std::array<Label, N> labels;
    // Names and values are paired by position, so `names` must follow the order in which the
    // family records its label values. With {"method", "operation"}, value 0 is labelled method
    // and value 1 operation; a family with fewer than N values makes at() throw.
    for (size_t i = 0; i < N; ++i) labels[i] = {names[i], values.at(i)};
    out.Sample(name, labels, count);
  }
}

void WriteRequests(Exposition& out) {
  // The 3 is written out because the compiler cannot deduce N from a braced list; it must match
  // the number of names at the end of the call.
  WriteCounters<3>(out, "quorvane_http_requests_total",
                   "HTTP requests answered, by route pattern, method and status.",
                   metrics::HttpRequests(), {"route", "method", "status"});
  const auto& durations = metrics::HttpDurations();
  out.Family("quorvane_http_request_duration_seconds", "histogram",
             "Time to answer an HTTP request, by route pattern.");
  for (const auto& [values, series] : durations.Snapshot()) {
    const std::array<Label, 1> labels = {Label{"route", values.at(0)}};
    // The bucket bounds belong to the whole family, so every route's histogram has the same
    // buckets and they can be added up across routes.
    out.Histogram("quorvane_http_request_duration_seconds", labels, durations.bounds(),
                  series.counts, series.sum);
  }
}

void WriteCloudflare(Exposition& out) {
  WriteCounters<2>(out, "quorvane_cloudflare_requests_total",
                   "Calls to the Cloudflare API, by method and operation.",
                   metrics::CloudflareCalls(), {"method", "operation"});
  WriteCounters<2>(out, "quorvane_cloudflare_request_failures_total",
                   "Calls to the Cloudflare API that got no answer or an error status.",
                   metrics::CloudflareFailures(), {"method", "operation"});
}

// The mappings' services by the state of their last check: a service not checked yet at
// its current address is unknown.
void WriteServices(Exposition& out, store::Store& store, const insight::HealthMonitor& health) {
  auto targets = HealthTargets(store);
  if (!targets) return LogLine("metrics: " + targets.error().text());
  // One snapshot serves all the lookups, so a check that finishes during the loop cannot mix older
  // and newer results in the counts.
  const insight::HealthSnapshot snapshot = health.Snapshot();
  // Indexed by the numeric value of ServiceState, so a new state needs a larger array here and an
  // entry in the loop that writes the samples.
  std::array<uint64_t, 3> states{};  // up, down, unknown
  for (const auto& target : *targets) {
    const insight::HealthEntry* entry = snapshot.At(target.mapping_id, target.service);
    const auto state = entry != nullptr ? entry->result.state : insight::ServiceState::kUnknown;
    ++states[static_cast<size_t>(state)];
  }
  out.Family("quorvane_services", "gauge",
             "Services of enabled mappings by the state of their last health check.");
  // All three states are written, zeros included, so a series does not vanish when its last
  // service changes state. With five targets, three up, one down and one without an entry, the
  // samples are 3, 1 and 1, which add up to the number of targets.
  for (auto state : {insight::ServiceState::kUp, insight::ServiceState::kDown,
                     insight::ServiceState::kUnknown}) {
    const std::array<Label, 1> labels = {Label{"state", insight::StateName(state)}};
    out.Sample("quorvane_services", labels, states[static_cast<size_t>(state)]);
  }
}

void WriteGauge(Exposition& out, std::string_view name, std::string_view help, double value) {
  out.Family(name, "gauge", help);
  out.Sample(name, {}, value);
}

// The two counts fail independently: a count that could not be read is left out rather than
// written as 0, which would look like an empty panel. If both fail, the mappings' error is the one
// logged.
void WriteCounts(Exposition& out, store::Store& store) {
  auto mappings = store.CountMappings();
  auto domains = store.CountDomains();
  if (mappings) {
    WriteGauge(out, "quorvane_mappings", "Mappings the panel holds.",
               static_cast<double>(*mappings));
  }
  if (domains) {
    WriteGauge(out, "quorvane_domains", "Domains bound to the panel.",
               static_cast<double>(*domains));
  }
  if (!mappings || !domains) {
    LogLine("metrics: " + (!mappings ? mappings.error() : domains.error()).text());
  }
}

void WriteProcess(Exposition& out) {
  // Left out when the platform gives no figure, for the same reason.
  if (auto resident = metrics::ResidentBytes()) {
    WriteGauge(out, "quorvane_process_resident_memory_bytes", "Resident memory of the panel.",
               static_cast<double>(*resident));
  }
  WriteGauge(out, "quorvane_process_start_time_seconds",
             "When the panel started, in seconds since the Unix epoch.",
             metrics::StartTimeSeconds());
  WriteGauge(out, "quorvane_uptime_seconds", "Seconds since the panel started.",
             metrics::UptimeSeconds());
  out.Family("quorvane_build_info", "gauge", "The panel's version, always 1.");
  // The version travels as a label because a sample's value must be a number; the constant 1 lets
  // queries multiply by this series to attach the version to others.
  const std::array<Label, 1> labels = {Label{"version", kVersion}};
  out.Sample("quorvane_build_info", labels, uint64_t{1});
}

}  // namespace

MetricsEndpoints::MetricsEndpoints(store::Store& store, insight::HealthMonitor& health,
                                   connector::Manager& connector)
    : store_(store), health_(health), connector_(connector) {
  // The start time is the panel's, not the first scrape's.
  (void)metrics::StartTimeSeconds();
}

void MetricsEndpoints::Register(Routes& routes) {
  routes.LoggedIn("GET", "/metrics", this, &MetricsEndpoints::Show);
}

void MetricsEndpoints::Show(http::Request&, http::Response& res) {
  Exposition out;
  WriteRequests(out);
  WriteCloudflare(out);
  WriteServices(out, store_, health_);
  WriteGauge(out, "quorvane_connector_running", "1 while a connector of this panel runs here.",
             connector_.AlreadyRunning().has_value() ? 1 : 0);
  WriteCounts(out, store_);
  WriteProcess(out);
  // The status is 200 even when a store read failed above, so a scraper notices such a failure by
  // the missing families.
  res.status = 200;
  res.Set("Content-Type", metrics::kContentType);
  res.body = out.Take();
}

}  // namespace qv::api
