// Domains, tunnels, mappings and cache settings.
#include <fmt/core.h>

#include "core/messages.h"
#include "store/query.h"

namespace qv::store {

namespace {

// The column order is the index order DomainRow reads and must change with it. The trailing space
// lets a WHERE or ORDER BY clause be appended.
constexpr char kDomainColumns[] =
    "SELECT id, name, zone_id, status, name_servers, created_at FROM domains ";
Domain DomainRow(Statement& s) {
  return Domain{s.Int(0), s.Text(1), s.Text(2), s.Text(3), s.Text(4), s.Text(5)};
}

constexpr char kTunnelColumns[] = "SELECT id, name, token, created_at FROM tunnels ";
Tunnel TunnelRow(Statement& s) { return Tunnel{s.Text(0), s.Text(1), s.Text(2), s.Text(3)}; }

// MappingRow reads these by position and fills Mapping in its member order, so a new column means
// a change to the text, the indexes and the struct together.
constexpr char kMappingColumns[] =
    "SELECT id, hostname, service, enabled, proxied, domain_id, tunnel_id, dns_record_id, kind, "
    "created_at, updated_at FROM mappings ";
Mapping MappingRow(Statement& s) {
  return Mapping{s.Int(0),  s.Text(1), s.Text(2), s.Bool(3), s.Bool(4), s.Int(5),
                 s.Text(6), s.Text(7), s.Text(8), s.Text(9), s.Text(10)};
}

// Gives CreateMapping and an UpsertMapping by id the same message for a taken hostname, wrapped
// around the plain duplicate error.
Error DuplicateHostname(const std::string& hostname) {
  return Error::WrapText(fmt::format(msg::kHostnameTaken, hostname), Error::Duplicate());
}

}  // namespace

// ---- Domains ----

Result<std::vector<Domain>> Store::ListDomains() {
  return SelectAll(std::string(kDomainColumns) + "ORDER BY id DESC", DomainRow);
}

// COUNT(*) yields a row even for an empty table, so the answer is then 0 and not the not-found
// error SelectOne gives for no row.
Result<int64_t> Store::CountDomains() {
  return SelectOne("SELECT COUNT(*) FROM domains", [](Statement& s) { return s.Int(0); });
}

Result<Domain> Store::GetDomain(int64_t id) {
  return SelectOne(std::string(kDomainColumns) + "WHERE id = ?", DomainRow, id);
}

Result<Domain> Store::GetDomainByName(const std::string& name) {
  return SelectOne(std::string(kDomainColumns) + "WHERE name = ?", DomainRow, name);
}

// The name decides the row and d.id is not read. An existing row keeps its id and created_at, as
// neither is in the update list; RETURNING gives the id whether the row was made or rewritten.
Result<int64_t> Store::UpsertDomain(const Domain& d) {
  // One statement, so two binds of one name at once both land on the same row.
  return SelectOne(
      "INSERT INTO domains(name, zone_id, status, name_servers, created_at) VALUES(?, ?, ?, ?, ?) "
      "ON CONFLICT(name) DO UPDATE SET zone_id = excluded.zone_id, status = excluded.status, "
      "name_servers = excluded.name_servers RETURNING id",
      [](Statement& s) { return s.Int(0); }, d.name, d.zone_id, d.status, d.name_servers,
      d.created_at.empty() ? NowTimestamp() : d.created_at);
}

Status Store::UpsertDomains(const std::vector<Domain>& domains) {
  // One commit instead of one per row: an import of thousands of zones is bound by the
  // disk's flushes otherwise.
  return InTransaction([&]() -> Status {
    for (const Domain& d : domains) {
      // Returning the error from the lambda is what tells InTransaction that the batch failed; the
      // ids of the rows stored are not passed on.
      if (auto stored = UpsertDomain(d); !stored) return std::unexpected(stored.error());
    }
    return {};
  });
}

// Deleting an id that does not exist succeeds, because Execute does not look at the number of
// changed rows.
Status Store::DeleteDomain(int64_t id) { return Execute("DELETE FROM domains WHERE id = ?", id); }

// ---- Tunnels ----

Status Store::SaveTunnel(const Tunnel& t) {
  // Saving a known id again keeps its first created_at but replaces the token even with an empty
  // one, so callers must pass the token they want kept.
  return Execute(
      "INSERT INTO tunnels(id, name, token, created_at) VALUES(?, ?, ?, ?) "
      "ON CONFLICT(id) DO UPDATE SET name = excluded.name, token = excluded.token",
      t.id, t.name, t.token, t.created_at.empty() ? NowTimestamp() : t.created_at);
}

Result<Tunnel> Store::GetTunnel(const std::string& id) {
  return SelectOne(std::string(kTunnelColumns) + "WHERE id = ?", TunnelRow, id);
}

Result<std::vector<Tunnel>> Store::ListTunnels() {
  // The id breaks ties between tunnels made at the same timestamp, which keeps the order stable
  // between calls.
  return SelectAll(std::string(kTunnelColumns) + "ORDER BY created_at ASC, id ASC", TunnelRow);
}

Status Store::DeleteTunnel(const std::string& id) {
  return Execute("DELETE FROM tunnels WHERE id = ?", id);
}

// ---- Mappings ----

Result<std::vector<Mapping>> Store::ListMappings() {
  return SelectAll(std::string(kMappingColumns) + "ORDER BY id DESC", MappingRow);
}

// Returns the current mark, and the rows only when it differs from the known one. The connection
// stays locked from reading the mark to reading the rows, so no other thread of this store writes
// in between; the helpers called here lock it again, so the lock must nest.
Result<MappingsListing> Store::ListMappingsSince(const std::optional<MappingsMark>& known) {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  // SQLite changes data_version for commits by other connections, not for this connection's own,
  // hence mapping_writes_ beside it in the mark. It is read before the rows: if another process
  // commits in between, newer rows go out with an older mark, and the next call lists again
  // instead of missing a change.
  auto version = SelectOne("PRAGMA data_version", [](Statement& s) { return s.Int(0); });
  if (!version) return std::unexpected(version.error());
  MappingsListing listing{{mapping_writes_, *version}, std::nullopt};
  // An absent known mark equals no mark, so a first call gets the rows. Rows left as nullopt mean
  // "unchanged", which differs from an empty list, meaning that there are no mappings.
  if (known == listing.mark) return listing;
  auto rows = ListMappings();
  if (!rows) return std::unexpected(rows.error());
  listing.rows = std::move(*rows);
  return listing;
}

Result<int64_t> Store::CountMappings() {
  return SelectOne("SELECT COUNT(*) FROM mappings", [](Statement& s) { return s.Int(0); });
}

Result<std::vector<Mapping>> Store::ListMappingsByTunnel(const std::string& tunnel_id) {
  return SelectAll(std::string(kMappingColumns) + "WHERE tunnel_id = ? ORDER BY id DESC",
                   MappingRow, tunnel_id);
}

Result<Mapping> Store::GetMapping(int64_t id) {
  return SelectOne(std::string(kMappingColumns) + "WHERE id = ?", MappingRow, id);
}

Result<Mapping> Store::GetMappingByHostname(const std::string& hostname) {
  return SelectOne(std::string(kMappingColumns) + "WHERE hostname = ?", MappingRow, hostname);
}

// The literal must stay equal to kKindPanelRemote. Without an ORDER BY, which row is returned is
// unspecified if there are several.
Result<Mapping> Store::GetPanelRemoteMapping() {
  return SelectOne(std::string(kMappingColumns) + "WHERE kind = 'panel_remote' LIMIT 1",
                   MappingRow);
}

// Inserts without a conflict clause, so a taken hostname fails instead of rewriting the row. The
// id in the mapping is ignored, and updated_at is the current time whatever the mapping holds.
// existing_id may be null.
Result<int64_t> Store::CreateMapping(const Mapping& mapping, int64_t* existing_id) {
  const std::string now = NowTimestamp();
  auto inserted = SelectOne(
      "INSERT INTO mappings(hostname, service, enabled, proxied, domain_id, tunnel_id, "
      "dns_record_id, kind, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
      "RETURNING id",
      [](Statement& s) { return s.Int(0); }, mapping.hostname, mapping.service, mapping.enabled,
      mapping.proxied, mapping.domain_id, mapping.tunnel_id, mapping.dns_record_id,
      mapping.kind.empty() ? std::string(kKindMapping) : mapping.kind,
      mapping.created_at.empty() ? now : mapping.created_at, now);
  // Success and every failure other than a duplicate go back unchanged.
  if (inserted || !inserted.error().Is(ErrorKind::kDuplicate)) return inserted;
  if (existing_id != nullptr) {
    // This lookup is a second statement, so the row may be gone by now; *existing_id then keeps
    // the caller's value, which should be set beforehand.
    if (auto found = GetMappingByHostname(mapping.hostname)) *existing_id = found->id;
  }
  return Fail(DuplicateHostname(mapping.hostname));
}

// The id chooses the path. With id 0 and a hostname stored as row 7, row 7 is rewritten and 7
// returned; with id 7 and a new hostname, row 7 is renamed. Neither path changes the created_at of
// an existing row.
Result<int64_t> Store::UpsertMapping(const Mapping& mapping) {
  const std::string now = NowTimestamp();
  Mapping m = mapping;
  // An update with an empty kind therefore resets the stored kind to kKindMapping; pass the old
  // kind to keep it.
  if (m.kind.empty()) m.kind = kKindMapping;
  if (m.id == 0) {
    // Without an id the row is the one of that hostname, made or rewritten in one
    // statement so that concurrent upserts of a hostname never collide.
    return SelectOne(
        "INSERT INTO mappings(hostname, service, enabled, proxied, domain_id, tunnel_id, "
        "dns_record_id, kind, created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
        "ON CONFLICT(hostname) DO UPDATE SET service = excluded.service, "
        "enabled = excluded.enabled, proxied = excluded.proxied, domain_id = excluded.domain_id, "
        "tunnel_id = excluded.tunnel_id, dns_record_id = excluded.dns_record_id, "
        "kind = excluded.kind, updated_at = excluded.updated_at RETURNING id",
        [](Statement& s) { return s.Int(0); }, m.hostname, m.service, m.enabled, m.proxied,
        m.domain_id, m.tunnel_id, m.dns_record_id, m.kind,
        m.created_at.empty() ? now : m.created_at, now);
  }
  // ExecuteOnRow makes an id without a row a not-found error, so a mapping deleted meanwhile is
  // not created again.
  auto updated = ExecuteOnRow(
      "UPDATE mappings SET hostname = ?, service = ?, enabled = ?, proxied = ?, domain_id = ?, "
      "tunnel_id = ?, dns_record_id = ?, kind = ?, updated_at = ? WHERE id = ?",
      m.hostname, m.service, m.enabled, m.proxied, m.domain_id, m.tunnel_id, m.dns_record_id,
      m.kind, now, m.id);
  if (!updated) {
    // The new hostname belongs to another row; the id path reports this instead of taking that row
    // over.
    if (updated.error().Is(ErrorKind::kDuplicate)) return Fail(DuplicateHostname(m.hostname));
    return std::unexpected(updated.error());
  }
  return m.id;
}

Status Store::UpsertMappings(const std::vector<Mapping>& mappings) {
  return InTransaction([&]() -> Status {
    for (const Mapping& m : mappings) {
      // Each mapping follows its own id, so one batch may mix inserts by hostname with updates by
      // id. The first failure ends the batch.
      if (auto stored = UpsertMapping(m); !stored) return std::unexpected(stored.error());
    }
    return {};
  });
}

Status Store::DeleteMapping(int64_t id) { return Execute("DELETE FROM mappings WHERE id = ?", id); }

// ---- Cache settings ----

Result<std::vector<CacheSettings>> Store::ListCacheSettings() {
  // No order is asked for, so callers must not rely on one.
  return SelectAll(
      "SELECT zone_id, domain_name, mode, edge_ttl_hours, dev_mode FROM cache_settings",
      [](Statement& s) {
        return CacheSettings{s.Text(0), s.Text(1), s.Text(2), s.Int(3), s.Bool(4)};
      });
}

Status Store::UpsertCacheSettings(const CacheSettings& c) {
  // One row per zone. An empty mode is stored as "respect" and a lifetime of zero or less as 4
  // hours: 0 and -3 both become 4, while 12 stays 12.
  return Execute(
      "INSERT INTO cache_settings(zone_id, domain_name, mode, edge_ttl_hours, dev_mode) "
      "VALUES(?, ?, ?, ?, ?) ON CONFLICT(zone_id) DO UPDATE SET "
      "domain_name = excluded.domain_name, mode = excluded.mode, "
      "edge_ttl_hours = excluded.edge_ttl_hours, dev_mode = excluded.dev_mode",
      c.zone_id, c.domain_name, c.mode.empty() ? std::string("respect") : c.mode,
      c.edge_ttl_hours <= 0 ? int64_t{4} : c.edge_ttl_hours, c.dev_mode);
}

}  // namespace qv::store
