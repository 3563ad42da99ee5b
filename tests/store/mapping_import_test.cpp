// Mappings written together by an import: all in one transaction, with their options.
#include <gtest/gtest.h>

#include "store/store_fixture.h"

namespace qv::store {
namespace {

Mapping Row(std::string hostname, int64_t id = 0) {
  Mapping m;
  m.id = id;
  m.hostname = std::move(hostname);
  m.service = "http://127.0.0.1:8080";
  m.enabled = true;
  return m;
}

TEST_F(StoreTest, ImportMappingsStoresRowsWithTheirOptionsAndRewritesByHostname) {
  auto first = store_->ImportMappings(
      {{Row("a.example.com"), R"({"noTLSVerify":true})"}, {Row("b.example.com"), ""}});
  ASSERT_OK(first);
  ASSERT_EQ(first->size(), 2u);
  auto options = store_->ListOriginRequests();
  ASSERT_OK(options);
  EXPECT_EQ(*options, (std::map<int64_t, std::string>{{(*first)[0], R"({"noTLSVerify":true})"}}));

  // The same hostname again rewrites its row, and empty options remove the stored ones.
  Mapping changed = Row("a.example.com");
  changed.service = "http://127.0.0.1:9090";
  auto second = store_->ImportMappings({{changed, ""}});
  ASSERT_OK(second);
  EXPECT_EQ((*second)[0], (*first)[0]);
  EXPECT_EQ(store_->GetMapping((*first)[0])->service, "http://127.0.0.1:9090");
  EXPECT_TRUE(store_->ListOriginRequests()->empty());

  // Options go with their mapping.
  ASSERT_OK(store_->ImportMappings({{Row("b.example.com"), R"({"a":1})"}}));
  ASSERT_OK(store_->DeleteMapping((*first)[1]));
  EXPECT_TRUE(store_->ListOriginRequests()->empty());
}

TEST_F(StoreTest, ImportMappingsKeepsNothingWhenOneRowFails) {
  // The last row names a mapping id that does not exist: the rows before it go too.
  auto failed = store_->ImportMappings({{Row("a.example.com"), R"({"x":1})"},
                                        {Row("b.example.com"), ""},
                                        {Row("c.example.com", 4242), ""}});
  EXPECT_ERROR_IS(failed, ErrorKind::kNotFound);
  EXPECT_EQ(*store_->CountMappings(), 0);
  EXPECT_TRUE(store_->ListOriginRequests()->empty());
}

}  // namespace
}  // namespace qv::store
