#include "api/mapping_list_cache.h"

#include "core/sha256.h"
#include "publish/mapping_list.h"

namespace qv::api {

Result<std::shared_ptr<const MappingListCache::Answer>> MappingListCache::Get() {
  std::lock_guard lock(mu_);
  auto listing = store_.ListMappingsSince(mark_);
  if (!listing) return std::unexpected(listing.error());
  if (!listing->rows) return answer_;
  // Read after the mark, like the rows: a domain unbound meanwhile moves the next mark.
  auto domains = store_.ListDomains();
  if (!domains) return std::unexpected(domains.error());
  // The flag comes from the store alone: Cloudflare being unreachable never breaks the list.
  auto protections = store_.ListProtections();
  if (!protections) return std::unexpected(protections.error());
  std::set<int64_t> protected_ids;
  for (const auto& p : *protections) protected_ids.insert(p.mapping_id);
  Answer answer;
  answer.text = publish::MappingListJson(*listing->rows, *domains, protected_ids);
  // Without a digest the answer goes without a tag: never one that two lists share.
  if (const std::string digest = Sha256Hex(answer.text); !digest.empty()) {
    answer.etag = "\"" + digest + "\"";
  }
  answer_ = std::make_shared<const Answer>(std::move(answer));
  mark_ = listing->mark;
  return answer_;
}

}  // namespace qv::api
