/*
 * Turns a round of checks into samples the store can count, and reads the counts back as a state
 * and an uptime share.
 */
#include "insight/health_history.h"

namespace qv::insight {

std::vector<store::HealthSample> ToSamples(const std::vector<RoundResult>& round) {
  std::vector<store::HealthSample> samples;
  samples.reserve(round.size());
  for (const RoundResult& r : round) {
    samples.push_back({r.mapping_id, r.checked_at, r.result.state == ServiceState::kUp,
                       r.result.state == ServiceState::kDown, r.result.latency_ms});
  }
  return samples;
}

std::string_view BucketState(const store::HealthBucket& bucket) {
  if (bucket.down > 0) return "down";
  if (bucket.up > 0) return "up";
  return "unknown";
}

std::optional<double> Uptime(const store::HealthBucket& totals) {
  const int64_t told = totals.up + totals.down;
  // Checks that could not tell stay out of the divisor: 9 up, 1 down and 5 unknown give 0.9.
  if (told <= 0) return std::nullopt;
  return static_cast<double>(totals.up) / static_cast<double>(told);
}

}  // namespace qv::insight
