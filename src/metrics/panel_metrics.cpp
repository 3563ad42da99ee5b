/*
 * Keeps the process-wide metric families and reads the process's memory and age. The families and
 * the start time are function-local statics, created once on first use even when several threads
 * arrive together. CountRequest feeds both HTTP families and first narrows method and status to a
 * bounded set of labels, because a series is never dropped.
 */
#include "metrics/panel_metrics.h"

#include <unistd.h>

#include <array>
#include <fstream>

namespace qv::metrics {

namespace {

using std::chrono::duration;
using std::chrono::steady_clock;
using std::chrono::system_clock;

// Request durations from a few milliseconds (a console file) to the 45 seconds a Cloudflare
// call may take.
const std::vector<double> kDurationBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25,
                                             0.5,   1,    2.5,   5,    10,  30};

// A client may send any method; only the usual ones get a series of their own.
std::string_view MethodClass(std::string_view method) {
  // The comparison is exact, so "get" counts as "other".
  static constexpr std::array<std::string_view, 7> kKnown = {"GET",   "HEAD",   "POST",   "PUT",
                                                             "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view known : kKnown) {
    if (method == known) return known;
  }
  return "other";
}

// Status codes as text without formatting on every request.
std::string_view StatusText(unsigned status, std::array<char, 4>& buffer) {
  if (status < 100 || status > 999) return "other";
  // Takes the digits apart: 404 gives 404 / 100 = 4, 40 % 10 = 0 and 404 % 10 = 4. The returned
  // view points into the caller's buffer and leaves out the final zero byte.
  buffer = {static_cast<char>('0' + status / 100), static_cast<char>('0' + status / 10 % 10),
            static_cast<char>('0' + status % 10), '\0'};
  return {buffer.data(), 3};
}

// The wall clock gives a timestamp to report; the steady clock measures the uptime, so setting the
// system time does not disturb it.
struct Start {
  system_clock::time_point wall = system_clock::now();
  steady_clock::time_point steady = steady_clock::now();
};

const Start& ProcessStart() {
  static const Start start;
  return start;
}

}  // namespace

CounterFamily& HttpRequests() {
  static CounterFamily family;
  return family;
}

HistogramFamily& HttpDurations() {
  static HistogramFamily family(kDurationBounds);
  return family;
}

void CountRequest(std::string_view route, std::string_view method, unsigned status,
                  steady_clock::duration took) {
  if (route.empty()) route = "other";
  // Must outlive the Add call, which reads the status through a view into it.
  std::array<char, 4> buffer{};
  HttpRequests().Add({route, MethodClass(method), StatusText(status, buffer)});
  HttpDurations().Observe({route}, duration<double>(took).count());
}

CounterFamily& CloudflareCalls() {
  static CounterFamily family;
  return family;
}

CounterFamily& CloudflareFailures() {
  static CounterFamily family;
  return family;
}

std::optional<uint64_t> ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0;
  uint64_t resident = 0;
  // The second field of statm is the resident size in pages, hence the multiplication below: 1000
  // pages of 4096 bytes are 4096000 bytes.
  if (!(statm >> size >> resident)) return std::nullopt;
  const long page = sysconf(_SC_PAGESIZE);
  if (page <= 0) return std::nullopt;
  return resident * static_cast<uint64_t>(page);
}

double StartTimeSeconds() {
  return duration<double>(ProcessStart().wall.time_since_epoch()).count();
}

double UptimeSeconds() {
  return duration<double>(steady_clock::now() - ProcessStart().steady).count();
}

}  // namespace qv::metrics
