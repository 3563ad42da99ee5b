// The health history: each mapping's background checks counted in five-minute buckets.
#include "store/query.h"

namespace qv::store {

namespace {

// The start of the bucket holding `t`, in seconds since the epoch. With 300-second buckets, 725
// gives 600, and -1 gives (-1 - 299) / 300 * 300 = -300, where plain integer division would give
// 0.
int64_t BucketOf(SysSeconds t) {
  const int64_t s = t.time_since_epoch().count();
  // Floor division, so that a time before the epoch still falls in the bucket below it.
  return (s >= 0 ? s : s - kHealthBucketSeconds + 1) / kHealthBucketSeconds *
         kHealthBucketSeconds;
}

}  // namespace

// Each sample is added to the bucket of its own checked_at, not of `now`, so a late one still
// counts in its period. An up check of 40 ms and a down check of 90 ms in one bucket leave up 1,
// down 1, slowest 90; a sample that is neither up nor down counts as unknown.
Status Store::RecordHealth(const std::vector<HealthSample>& samples, SysSeconds now) {
  return InTransaction([&]() -> Status {
    for (const HealthSample& sample : samples) {
      // The slowest time is kept as NULL while no check of the bucket was timed (-1 here).
      auto upsert = PrepareBound(
          "INSERT INTO health_buckets(mapping_id, start, up, down, unknown, slowest_ms) "
          "VALUES(?, ?, ?, ?, ?, NULLIF(?, -1)) "
          "ON CONFLICT(mapping_id, start) DO UPDATE SET up = up + excluded.up, "
          "down = down + excluded.down, unknown = unknown + excluded.unknown, "
          "slowest_ms = CASE WHEN excluded.slowest_ms IS NULL THEN slowest_ms "
          "WHEN slowest_ms IS NULL THEN excluded.slowest_ms "
          "ELSE max(slowest_ms, excluded.slowest_ms) END",
          sample.mapping_id, BucketOf(sample.checked_at), sample.up, sample.down,
          !sample.up && !sample.down, int64_t{sample.latency_ms.value_or(-1)});
      if (!upsert) return std::unexpected(upsert.error());
      if (auto ran = upsert->Run(); !ran) return ran;
    }
    const int64_t bucket = BucketOf(now);
    // Pruning is skipped while `now` stays in the bucket last pruned, so frequent calls do not
    // repeat both deletes.
    if (bucket == health_pruned_bucket_) return {};
    // The limit is rounded down to a bucket start, so the bucket containing the oldest kept moment
    // survives whole.
    auto aged = PrepareBound("DELETE FROM health_buckets WHERE start < ?",
                             BucketOf(now - kHealthHistoryKept));
    if (!aged) return std::unexpected(aged.error());
    if (auto ran = aged->Run(); !ran) return ran;
    auto orphaned = PrepareBound(
        "DELETE FROM health_buckets WHERE mapping_id NOT IN (SELECT id FROM mappings)");
    if (!orphaned) return std::unexpected(orphaned.error());
    if (auto ran = orphaned->Run(); !ran) return ran;
    // Set only after both deletes ran, so a failed one is tried again on the next call.
    health_pruned_bucket_ = bucket;
    return {};
  });
}

// A mapping_id of 0 selects every mapping; it is bound twice because each plain ? is a parameter
// of its own. `since` is rounded down, so the bucket it falls in is included in full.
Result<std::vector<HealthBucket>> Store::ListHealthBuckets(SysSeconds since, int64_t mapping_id) {
  return SelectAll(
      "SELECT mapping_id, start, up, down, unknown, IFNULL(slowest_ms, -1) FROM health_buckets "
      "WHERE start >= ? AND (? = 0 OR mapping_id = ?) ORDER BY mapping_id, start",
      [](Statement& s) {
        HealthBucket b{s.Int(0), SysSeconds(std::chrono::seconds(s.Int(1))), s.Int(2), s.Int(3),
                       s.Int(4), std::nullopt};
        // The query turns NULL into -1; 0 is a real measured time and is kept.
        if (s.Int(5) >= 0) b.slowest_ms = s.Int(5);
        return b;
      },
      BucketOf(since), mapping_id, mapping_id);
}

// Gives one total per mapping, with `start` left at the epoch because the sum spans many buckets.
// MAX skips NULL, so slowest_ms is empty only when no bucket was timed. A mapping without buckets
// in the range has no entry, rather than one of zeros.
Result<std::vector<HealthBucket>> Store::SumHealthBuckets(SysSeconds since) {
  return SelectAll(
      "SELECT mapping_id, SUM(up), SUM(down), SUM(unknown), IFNULL(MAX(slowest_ms), -1) "
      "FROM health_buckets WHERE start >= ? GROUP BY mapping_id ORDER BY mapping_id",
      [](Statement& s) {
        HealthBucket b{s.Int(0), SysSeconds{}, s.Int(1), s.Int(2), s.Int(3), std::nullopt};
        if (s.Int(4) >= 0) b.slowest_ms = s.Int(4);
        return b;
      },
      BucketOf(since));
}

}  // namespace qv::store
