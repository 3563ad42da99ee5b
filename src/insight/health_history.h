// The health history: what the background checks found, kept per mapping in five-minute
// buckets for a week (the store holds them; this is what they mean).
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "insight/health_monitor.h"
#include "store/records.h"

namespace qv::insight {

// A round's checks as the store counts them.
std::vector<store::HealthSample> ToSamples(const std::vector<RoundResult>& round);

// "down" when any check of the bucket found nothing answering, else "up" when one found an
// answer, else "unknown": a bar of buckets shows every outage, however short.
std::string_view BucketState(const store::HealthBucket& bucket);

// The share of checks that found the service up, of those that could tell (0 to 1);
// nullopt when none could.
std::optional<double> Uptime(const store::HealthBucket& totals);

}  // namespace qv::insight
