// The logins kept for mappings: stored, replaced, listed, and gone with their mapping.
#include "store_fixture.h"

namespace qv::store {
namespace {

using ProtectionStoreTest = StoreTest;

// Saves logins by mapping id and reads them back singly and as a list, checking replacement,
// refusal for an unknown mapping and removal along with the mapping. A mapping has to exist before
// its login can be saved, so both tests begin with AddMapping. Writes to logins also move the mark
// of the mapping list, so a caller holding an older mark gets the rows again.
TEST_F(ProtectionStoreTest, IsKeptReplacedAndGoesWithItsMapping) {
  const int64_t a = AddMapping("a.example.com");
  const int64_t b = AddMapping("b.example.com");
  EXPECT_TRUE(store_->GetProtection(a).error().Is(ErrorKind::kNotFound));

  Protection p{a, "app-1", "pol-1", {"alice@example.com"}, {"example.org"}, "24h", ""};
  ASSERT_TRUE(store_->SaveProtection(p).has_value());
  auto got = store_->GetProtection(a);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->emails, std::vector<std::string>{"alice@example.com"});
  EXPECT_EQ(got->domains, std::vector<std::string>{"example.org"});
  EXPECT_EQ(got->app_id, "app-1");
  // p carries no time, so the stamp comes from the save.
  EXPECT_FALSE(got->updated_at.empty());

  // Saving the same mapping id again replaces the whole record: the emptied list must clear alice,
  // not leave her in place.
  p.emails = {};
  p.session_duration = "6h";
  ASSERT_TRUE(store_->SaveProtection(p).has_value());
  EXPECT_TRUE(store_->GetProtection(a)->emails.empty());
  EXPECT_EQ(store_->GetProtection(a)->session_duration, "6h");
  ASSERT_TRUE(store_->SaveProtection({b, "app-2", "pol-2", {}, {"x.org"}, "1h", ""}).has_value());
  EXPECT_EQ(store_->ListProtections()->size(), 2u);

  // Saved for a mapping that is gone: refused, never an orphan row.
  EXPECT_TRUE(store_->SaveProtection({999, "x", "y", {}, {}, "24h", ""}).error().Is(
      ErrorKind::kNotFound));
  ASSERT_TRUE(store_->DeleteMapping(a).has_value());
  auto left = store_->ListProtections();
  ASSERT_EQ(left->size(), 1u);
  EXPECT_EQ(left->front().mapping_id, b);
  ASSERT_TRUE(store_->DeleteProtection(b).has_value());
  EXPECT_TRUE(store_->ListProtections()->empty());
}

TEST_F(ProtectionStoreTest, AWriteMovesTheMappingListMark) {
  const int64_t a = AddMapping("a.example.com");
  auto first = store_->ListMappingsSince(std::nullopt);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(store_->SaveProtection({a, "app", "pol", {"a@b.co"}, {}, "24h", ""}).has_value());
  auto second = store_->ListMappingsSince(first->mark);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->rows.has_value());
  ASSERT_TRUE(store_->DeleteProtection(a).has_value());
  // This passes the mark taken after the save. With first->mark the save alone would satisfy the
  // check and the delete would go untested.
  EXPECT_TRUE(store_->ListMappingsSince(second->mark)->rows.has_value());
}

}  // namespace
}  // namespace qv::store
