// Logins in front of mappings: the Access application and policy of each protected mapping.
#include "store/record_json.h"
#include "store/query.h"

namespace qv::store {

namespace {

constexpr char kProtectionColumns[] =
    "SELECT mapping_id, app_id, policy_id, emails, domains, session_duration, updated_at "
    "FROM mapping_protections ";
Protection ProtectionRow(Statement& s) {
  return Protection{s.Int(0),  s.Text(1), s.Text(2), StringListOf(s.Text(3)),
                    StringListOf(s.Text(4)), s.Text(5), s.Text(6)};
}

}  // namespace

Result<Protection> Store::GetProtection(int64_t mapping_id) {
  return SelectOne(std::string(kProtectionColumns) + "WHERE mapping_id = ?", ProtectionRow,
                   mapping_id);
}

Result<std::vector<Protection>> Store::ListProtections() {
  return SelectAll(std::string(kProtectionColumns) + "ORDER BY mapping_id", ProtectionRow);
}

Status Store::SaveProtection(const Protection& p) {
  // Written only while the mapping exists, so that a protection saved as its mapping is
  // deleted never outlives it.
  return ExecuteOnRow(
      "INSERT INTO mapping_protections(mapping_id, app_id, policy_id, emails, domains, "
      "session_duration, updated_at) SELECT ?, ?, ?, ?, ?, ?, ? "
      "WHERE EXISTS (SELECT 1 FROM mappings WHERE id = ?) "
      "ON CONFLICT(mapping_id) DO UPDATE SET app_id = excluded.app_id, "
      "policy_id = excluded.policy_id, emails = excluded.emails, domains = excluded.domains, "
      "session_duration = excluded.session_duration, updated_at = excluded.updated_at",
      p.mapping_id, p.app_id, p.policy_id, StringListText(p.emails), StringListText(p.domains),
      p.session_duration, NowTimestamp(), p.mapping_id);
}

Status Store::DeleteProtection(int64_t mapping_id) {
  return Execute("DELETE FROM mapping_protections WHERE mapping_id = ?", mapping_id);
}

}  // namespace qv::store
