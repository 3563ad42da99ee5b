// The health history in the store: checks counted into five-minute buckets, the slowest
// answer kept, and buckets pruned once they are a week old or their mapping is gone.
#include "store_fixture.h"

namespace qv::store {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-12-16T00:00:00Z, the start of a bucket.
const SysSeconds kMidnight{seconds(1797379200)};

// Records health samples through the store and reads them back as 300-second buckets, checking how
// they are counted, summed per mapping and pruned. Up, Down and Unknown build the three outcomes
// of a check, and only Unknown has no answer time. Buckets reads from thirty days before
// kMidnight, well beyond the week that is kept, so a bucket missing from its result was removed
// and not just outside the query.
HealthSample Up(int64_t id, SysSeconds at, int ms) { return {id, at, true, false, ms}; }
HealthSample Down(int64_t id, SysSeconds at) { return {id, at, false, true, 3000}; }
HealthSample Unknown(int64_t id, SysSeconds at) { return {id, at, false, false, std::nullopt}; }

class HealthHistoryTest : public StoreTest {
 protected:
  // An id of 0 lists the buckets of every mapping. A failed listing is reported and then read as
  // empty, so callers check the size before indexing.
  std::vector<HealthBucket> Buckets(int64_t id = 0) {
    auto listed = store_->ListHealthBuckets(kMidnight - hours(24 * 30), id);
    EXPECT_TRUE(listed.has_value()) << listed.error().text();
    return listed.value_or(std::vector<HealthBucket>{});
  }
};

TEST_F(HealthHistoryTest, ChecksOfOneSpanShareABucketThatKeepsTheSlowestAnswer) {
  const int64_t a = AddMapping("a.example.com");
  const int64_t b = AddMapping("b.example.com");
  ASSERT_OK(store_->RecordHealth({Unknown(a, kMidnight), Up(a, kMidnight + seconds(30), 12)},
                                 kMidnight));
  // A second call adds to the bucket the first one began. Second 299 is the last of that span and
  // second 300 opens the next, so a's first bucket ends with two ups, one unknown and the larger
  // of 12 and 40 ms.
  ASSERT_OK(store_->RecordHealth(
      {Up(a, kMidnight + seconds(299), 40), Down(b, kMidnight + seconds(10))}, kMidnight));
  ASSERT_OK(store_->RecordHealth({Up(a, kMidnight + seconds(300), 5)}, kMidnight + minutes(5)));

  auto buckets = Buckets();
  ASSERT_EQ(buckets.size(), 3u);
  EXPECT_EQ(buckets[0].mapping_id, a);
  EXPECT_EQ(buckets[0].start, kMidnight);
  EXPECT_EQ(buckets[0].up, 2);
  EXPECT_EQ(buckets[0].unknown, 1);
  EXPECT_EQ(buckets[0].slowest_ms, 40);
  EXPECT_EQ(buckets[1].start, kMidnight + minutes(5));
  EXPECT_EQ(buckets[1].slowest_ms, 5);
  EXPECT_EQ(buckets[2].mapping_id, b);
  EXPECT_EQ(buckets[2].down, 1);

  // Only unknown checks: no time to keep.
  const int64_t c = AddMapping("c.example.com");
  ASSERT_OK(store_->RecordHealth({Unknown(c, kMidnight)}, kMidnight + minutes(5)));
  auto only = Buckets(c);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].slowest_ms, std::nullopt);

  auto sums = store_->SumHealthBuckets(kMidnight);
  ASSERT_TRUE(sums.has_value());
  // One sum per mapping: a's buckets give 2 + 1 = 3 ups, and the slowest answer is the larger of
  // 40 and 5, not their total.
  ASSERT_EQ(sums->size(), 3u);
  EXPECT_EQ((*sums)[0].up, 3);
  EXPECT_EQ((*sums)[0].slowest_ms, 40);
  // A later start leaves out the earlier buckets.
  EXPECT_EQ(store_->SumHealthBuckets(kMidnight + minutes(5))->at(0).up, 1);
}

TEST_F(HealthHistoryTest, BucketsAgeOutAfterAWeekAndGoWithTheirMapping) {
  const int64_t kept = AddMapping("kept.example.com");
  const int64_t gone = AddMapping("gone.example.com");
  const SysSeconds week_ago = kMidnight - hours(24 * 7);
  // The clock passed here is an hour before midnight, so the bucket five minutes older than
  // week_ago is not yet a week old and survives.
  ASSERT_OK(store_->RecordHealth({Up(kept, week_ago - minutes(5), 1), Up(kept, week_ago, 2),
                                  Up(gone, kMidnight, 3)},
                                 kMidnight - hours(1)));
  EXPECT_EQ(Buckets().size(), 3u);
  ASSERT_OK(store_->DeleteMapping(gone));
  // The clock now stands at midnight: the bucket starting exactly a week earlier stays, the one
  // five minutes before it goes.
  ASSERT_OK(store_->RecordHealth({Up(kept, kMidnight, 4)}, kMidnight));

  auto buckets = Buckets();
  ASSERT_EQ(buckets.size(), 2u);
  EXPECT_EQ(buckets[0].start, week_ago);
  EXPECT_EQ(buckets[1].start, kMidnight);
  EXPECT_EQ(buckets[1].mapping_id, kept);
  // The history outlives the process.
  Reopen();
  EXPECT_EQ(Buckets().size(), 2u);
}

}  // namespace
}  // namespace qv::store
