#include "api/mapping_list_cache.h"

#include "core/json_writer.h"
#include "store/record_json.h"

namespace qv::api {

Result<std::shared_ptr<const std::string>> MappingListCache::Get() {
  std::lock_guard lock(mu_);
  auto listing = store_.ListMappingsSince(mark_);
  if (!listing) return std::unexpected(listing.error());
  if (!listing->rows) return text_;
  // Written straight from the rows: a tree of two thousand records costs far more.
  JsonWriter list;
  list.Reserve(listing->rows->size() * 320);
  list.BeginArray();
  for (const auto& m : *listing->rows) store::WriteJson(list, m);
  list.EndArray();
  text_ = std::make_shared<const std::string>(list.Take());
  mark_ = listing->mark;
  return text_;
}

}  // namespace qv::api
