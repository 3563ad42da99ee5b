// The connector options a mapping carries beside its row, and the import that writes many
// mappings with their options (and the alert webhooks of the same file) at once.
#include "store/query.h"

namespace qv::store {

Result<std::map<int64_t, std::string>> Store::ListOriginRequests() {
  auto rows = SelectAll("SELECT mapping_id, origin_request FROM mapping_options",
                        [](Statement& s) { return std::pair{s.Int(0), s.Text(1)}; });
  if (!rows) return std::unexpected(rows.error());
  return std::map<int64_t, std::string>(rows->begin(), rows->end());
}

Result<std::vector<int64_t>> Store::ImportMappings(const std::vector<MappingImport>& rows,
                                                  const std::vector<AlertWebhook>& webhooks) {
  std::vector<int64_t> ids;
  ids.reserve(rows.size());
  // One commit for the lot: thousands of rows cost one flush, and a failure keeps none.
  auto done = InTransaction([&]() -> Status {
    for (const MappingImport& row : rows) {
      auto id = UpsertMapping(row.mapping);
      if (!id) return std::unexpected(id.error());
      auto kept = row.origin_request.empty()
                      ? Execute("DELETE FROM mapping_options WHERE mapping_id = ?", *id)
                      : Execute(
                            "INSERT INTO mapping_options(mapping_id, origin_request) VALUES(?, ?) "
                            "ON CONFLICT(mapping_id) DO UPDATE SET "
                            "origin_request = excluded.origin_request",
                            *id, row.origin_request);
      if (!kept) return kept;
      ids.push_back(*id);
    }
    for (const AlertWebhook& hook : webhooks) {
      if (hook.id != 0) {
        if (auto kept = UpdateAlertWebhook(hook); !kept) return kept;
      } else if (auto made = CreateAlertWebhook(hook); !made) {
        return std::unexpected(made.error());
      }
    }
    return {};
  });
  if (!done) return std::unexpected(done.error());
  return ids;
}

}  // namespace qv::store
