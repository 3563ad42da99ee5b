// The panel's process-wide measurements, counted where they happen (the HTTP front, the
// Cloudflare transport) and read by GET /metrics. Every function is thread-safe and cheap
// enough for every request.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "metrics/counter_family.h"
#include "metrics/histogram_family.h"

namespace qv::metrics {

// Requests by route class, method and status: quorvane_http_requests_total{route,method,
// status}. `route` is the route pattern that took the request ("/api/mappings/{id}"),
// never the path; "" counts as "other". Methods outside the usual ones count as "other".
CounterFamily& HttpRequests();
// The time to answer, by route class: quorvane_http_request_duration_seconds{route}.
HistogramFamily& HttpDurations();
// Counts one answered request in both.
void CountRequest(std::string_view route, std::string_view method, unsigned status,
                  std::chrono::steady_clock::duration took);

// Calls to the Cloudflare API by method and operation (the path with its ids as "{id}"),
// and those of them that got no answer or an error status.
CounterFamily& CloudflareCalls();
CounterFamily& CloudflareFailures();

// The resident memory of this process, from /proc/self/statm; nullopt where unreadable.
std::optional<uint64_t> ResidentBytes();
// When this process started (the first call of either, made at start-up), as Unix time.
double StartTimeSeconds();
// Seconds since then, by the monotonic clock.
double UptimeSeconds();

}  // namespace qv::metrics
