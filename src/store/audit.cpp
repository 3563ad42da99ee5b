// The audit log: one row per change asked of the API.
#include "store/query.h"

namespace qv::store {

namespace {

// Every filter is bound, an empty one as a match-all, so that one prepared text serves
// every combination and no SQL is ever built from input.
constexpr char kAuditMatch[] =
    "FROM audit_log WHERE (?1 = '' OR kind = ?1) AND (?2 = '' OR actor = ?2) "
    "AND (?3 = '' OR at >= ?3) AND (?4 = '' OR at < ?4) "
    "AND (?5 = -1 OR (status < 400) = ?5) ";

AuditEntry EntryRow(Statement& s) {
  return AuditEntry{s.Int(0),  s.Text(1), s.Text(2), s.Text(3), s.Text(4),
                    s.Text(5), s.Text(6), s.Text(7), s.Text(8), s.Int(9)};
}

std::string TextColumn(Statement& s) { return s.Text(0); }

}  // namespace

Status Store::AppendAudit(const AuditEntry& e) {
  return Execute(
      "INSERT INTO audit_log(at, actor, address, method, route, kind, object_id, object_name, "
      "status) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
      e.at, e.actor, e.address, e.method, e.route, e.kind, e.object_id, e.object_name, e.status);
}

Result<AuditPage> Store::ListAudit(const AuditQuery& q) {
  const int64_t outcome = q.succeeded ? int64_t{*q.succeeded} : -1;
  AuditPage page;
  auto read = InReadTransaction([&]() -> Status {
    auto total = SelectOne(std::string("SELECT COUNT(*) ") + kAuditMatch,
                           [](Statement& s) { return s.Int(0); }, q.kind, q.actor, q.from,
                           q.to, outcome);
    if (!total) return std::unexpected(total.error());
    page.total = *total;
    // The filters take ?1..?5, so the page's bounds are numbered after them.
    auto rows = SelectAll(
        std::string("SELECT id, at, actor, address, method, route, kind, object_id, "
                    "object_name, status ") +
            kAuditMatch + "ORDER BY id DESC LIMIT ?6 OFFSET ?7",
        EntryRow, q.kind, q.actor, q.from, q.to, outcome, q.limit, q.offset);
    if (!rows) return std::unexpected(rows.error());
    page.entries = std::move(*rows);
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return page;
}

Result<std::vector<std::string>> Store::AuditKinds() {
  return SelectAll("SELECT DISTINCT kind FROM audit_log ORDER BY kind", TextColumn);
}

Result<std::vector<std::string>> Store::AuditActors() {
  return SelectAll("SELECT DISTINCT actor FROM audit_log WHERE actor != '' ORDER BY actor",
                   TextColumn);
}

Status Store::PruneAudit(const std::string& before, int64_t keep) {
  return InTransaction([&]() -> Status {
    // Ids grow with time: the newest `keep` entries are the highest ids.
    auto surplus = PrepareBound(
        "DELETE FROM audit_log WHERE id <= "
        "(SELECT id FROM audit_log ORDER BY id DESC LIMIT 1 OFFSET ?)",
        keep);
    if (!surplus) return std::unexpected(surplus.error());
    if (auto ran = surplus->Run(); !ran) return ran;
    auto old = PrepareBound("DELETE FROM audit_log WHERE at < ?", before);
    if (!old) return std::unexpected(old.error());
    return old->Run();
  });
}

}  // namespace qv::store
