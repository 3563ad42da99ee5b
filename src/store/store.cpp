/*
 * Opens the panel's database, makes its tables, and supplies the locking and transactions the
 * store's multi-statement work runs on, along with the kv documents for settings and the
 * credential. Open builds the store in a fixed order: directory, connection, write hook, then
 * schema. A statement runs with mu_ held; RunTransaction keeps that lock from BEGIN to the end,
 * and the helpers its body calls take it again on the same thread. The settings and credential
 * records are JSON texts in the kv table, and each has a second mutex that keeps a
 * read-change-write sequence whole.
 */
#include "store/store.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/json_fields.h"
#include "store/lock_wait.h"
#include "store/query.h"
#include "store/record_json.h"

namespace qv::store {

namespace {

// IF NOT EXISTS leaves a table that is already there as it is, so a column added here reaches new
// databases only. The REFERENCES clauses act only while the connection has SQLite's foreign_keys
// setting on. health_buckets has no such clause: its rows outlive their mapping until RecordHealth
// prunes them.
constexpr char kSchema[] = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  must_change_password INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS domains (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL UNIQUE,
  zone_id TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT '',
  name_servers TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS tunnels (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  token TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mappings (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hostname TEXT NOT NULL UNIQUE,
  service TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  proxied INTEGER NOT NULL DEFAULT 1,
  domain_id INTEGER NOT NULL DEFAULT 0,
  tunnel_id TEXT NOT NULL DEFAULT '',
  dns_record_id TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'mapping',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS cache_settings (
  zone_id TEXT PRIMARY KEY,
  domain_name TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'respect',
  edge_ttl_hours INTEGER NOT NULL DEFAULT 4,
  dev_mode INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS sessions (
  token TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  expires_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sessions_expires ON sessions(expires_at);
CREATE TABLE IF NOT EXISTS totp_secrets (
  user_id INTEGER PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  secret TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  last_step INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS totp_recovery_codes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  code_hash TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_totp_recovery_user ON totp_recovery_codes(user_id);
CREATE TABLE IF NOT EXISTS health_buckets (
  mapping_id INTEGER NOT NULL,
  start INTEGER NOT NULL,
  up INTEGER NOT NULL DEFAULT 0,
  down INTEGER NOT NULL DEFAULT 0,
  unknown INTEGER NOT NULL DEFAULT 0,
  slowest_ms INTEGER,
  PRIMARY KEY (mapping_id, start)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_health_buckets_start ON health_buckets(start);
CREATE TABLE IF NOT EXISTS api_tokens (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL UNIQUE,
  scope TEXT NOT NULL,
  token_hash TEXT NOT NULL UNIQUE,
  created_at TEXT NOT NULL,
  expires_at TEXT NOT NULL DEFAULT '',
  last_used_at TEXT NOT NULL DEFAULT ''
);
CREATE TABLE IF NOT EXISTS audit_log (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  at TEXT NOT NULL,
  actor TEXT NOT NULL,
  address TEXT NOT NULL,
  method TEXT NOT NULL,
  route TEXT NOT NULL,
  kind TEXT NOT NULL,
  object_id TEXT NOT NULL DEFAULT '',
  object_name TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_audit_at ON audit_log(at);
CREATE TABLE IF NOT EXISTS mapping_protections (
  mapping_id INTEGER PRIMARY KEY REFERENCES mappings(id) ON DELETE CASCADE,
  app_id TEXT NOT NULL,
  policy_id TEXT NOT NULL,
  emails TEXT NOT NULL DEFAULT '[]',
  domains TEXT NOT NULL DEFAULT '[]',
  session_duration TEXT NOT NULL DEFAULT '24h',
  updated_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS mapping_options (
  mapping_id INTEGER PRIMARY KEY REFERENCES mappings(id) ON DELETE CASCADE,
  origin_request TEXT NOT NULL
);

CREATE TABLE IF NOT EXISTS alert_webhooks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  name TEXT NOT NULL,
  preset TEXT NOT NULL,
  url TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '{}',
  events TEXT NOT NULL DEFAULT '[]',
  created_at TEXT NOT NULL,
  last_at TEXT NOT NULL DEFAULT '',
  last_status INTEGER NOT NULL DEFAULT 0,
  last_error TEXT NOT NULL DEFAULT ''
);
)sql";

// mkdir -p with mode 0700 for every directory it creates; existing ones keep their mode.
Status MakeDirs(const std::filesystem::path& dir) {
  // Filled from the deepest directory upward: for /a/b/c where only /a exists it holds /a/b/c,
  // then /a/b.
  std::vector<std::filesystem::path> missing;
  std::error_code ec;
  for (auto p = dir; !p.empty() && !std::filesystem::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the walk would never end there. A relative path
    // ends at the empty parent instead.
    if (p == p.parent_path()) break;
  }
  // Backwards, so that each parent exists before its child is made.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is no failure: another process may have made the directory meanwhile, and a path with
    // a trailing slash is listed twice, as "a/b/" and "a/b".
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return Fail(fmt::format("mkdir {}: {}", it->string(), std::strerror(errno)));
    }
  }
  // The steps above also pass when the path is an existing plain file, or empty; both end here.
  if (!std::filesystem::is_directory(dir, ec)) {
    return Fail(fmt::format("mkdir {}: not a directory", dir.string()));
  }
  return {};
}

// Keys of stored rows: with a changed key, the document already saved would no longer be found.
constexpr char kSettingsKey[] = "settings";
constexpr char kCredentialKey[] = "credential";

// Reads the kv document `key` from its stored `text` into `out`; fails with
// "decode <key>: invalid JSON" when the text is no JSON, or with the reader's error.
template <class Record>
Status ReadDocument(std::string_view key, const std::string& text, Record& out) {
  // The false turns off exceptions, so malformed text comes back as a discarded value instead of a
  // throw.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return Fail(fmt::format("decode {}: invalid JSON", key));
  return FromJson(j, out);
}

}  // namespace

const char* SchemaSql() { return kSchema; }

Store::Store() : db_(std::make_unique<Database>()) {}

// Defined here because the header only declares Database, and unique_ptr needs the complete type
// to delete it.
Store::~Store() = default;

Result<std::unique_ptr<Store>> Store::Open(const std::string& data_dir) {
  std::filesystem::path dir(data_dir);
  if (auto made = MakeDirs(dir); !made) return std::unexpected(made.error());
  // The constructor is private, out of make_unique's reach. The heap address also stays the same
  // when the pointer is returned, which the hook's raw pointer relies on.
  std::unique_ptr<Store> store(new Store());
  if (auto opened = store->db_->Open((dir / "quorvane.db").string()); !opened) {
    return std::unexpected(opened.error());
  }
  // Counted where SQLite writes the row, so that no write path can leave it out; the hook
  // runs inside a statement, with mu_ held.
  store->db_->OnRowWrite([s = store.get()](std::string_view table) {
    // The mapping list marks the mappings whose domain went and those behind a login, so
    // domains and protections count too.
    if (table == "mappings" || table == "domains" || table == "mapping_protections") {
      // Rows of a transaction that is later rolled back count as well. That only makes a mark
      // differ needlessly and costs one extra read of the list.
      ++s->mapping_writes_;
    }
  });
  if (auto migrated = store->Migrate(); !migrated) {
    store->db_->Close();
    return std::unexpected(migrated.error());
  }
  return store;
}

// A thread that already holds mu_ gets it again at once; the wait of up to kLockWait is for other
// threads.
Result<Store::ConnectionLock> Store::LockConnection() {
  ConnectionLock lock(mu_, kLockWait);
  if (lock.owns_lock()) return lock;
  NoteLockedOut();
  return Fail(Error("database is locked", ErrorKind::kBusy));
}

Status Store::Migrate() {
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  // No transaction surrounds the script, so a failure part-way keeps the tables made so far, and
  // the next start adds the rest.
  return db_->Exec(kSchema);
}

Status Store::InTransaction(FunctionRef<Status()> body) {
  // IMMEDIATE takes the write lock at once (waiting out the busy timeout), so another
  // process writing the same file makes this wait rather than fail half-way.
  return RunTransaction("BEGIN IMMEDIATE", body);
}

Status Store::InReadTransaction(FunctionRef<Status()> body) {
  // A plain BEGIN takes no file lock until the first read, so readers do not hold up a writer in
  // another process from the outset.
  return RunTransaction("BEGIN", body);
}

Status Store::RunTransaction(const char* begin, FunctionRef<Status()> body) {
  // Held until after COMMIT or ROLLBACK; otherwise another thread's statement would land inside
  // this transaction on the shared connection. Transactions do not nest: SQLite refuses a BEGIN
  // within one, so a body must not call this again.
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  if (auto began = db_->Exec(begin); !began) return began;
  if (auto done = body(); !done) {
    (void)db_->Exec("ROLLBACK");
    // The body's own error is returned, whatever the rollback gave.
    return done;
  }
  // A COMMIT that fails because the file is busy leaves the transaction open, and the next BEGIN
  // would then fail; hence the rollback.
  if (auto committed = db_->Exec("COMMIT"); !committed) {
    (void)db_->Exec("ROLLBACK");
    return committed;
  }
  return {};
}

Result<OverviewCounts> Store::ReadOverview(int64_t user_id) {
  OverviewCounts out;
  auto read = InReadTransaction([&]() -> Status {
    auto settings = GetSettingsLocked();
    if (!settings) return std::unexpected(settings.error());
    out.settings = std::move(*settings);
    auto credential = GetCredential();
    // Any failure to read the credential, kNotFound included, gives false here rather than ending
    // the read. The parts below follow the same pattern.
    out.credential_configured = credential && !credential->api_token.empty();
    out.domain_count = CountDomains().value_or(0);
    out.mapping_count = CountMappings().value_or(0);
    auto user = GetUserByID(user_id);
    out.must_change_password = user && user->must_change_password;
    auto totp = GetTotp(user_id);
    out.second_factor = totp && totp->enabled;
    return {};
  });
  if (!read) return std::unexpected(read.error());
  return out;
}

Result<std::string> Store::Snapshot() {
  // The lock lasts for the whole copy, so other threads wait meanwhile and get kBusy if it takes
  // longer than kLockWait.
  auto lock = LockConnection();
  if (!lock) return std::unexpected(lock.error());
  return db_->Snapshot();
}

Result<std::string> Store::GetKV(std::string_view key) {
  return SelectOne(
      "SELECT value FROM kv WHERE key = ?", [](Statement& s) { return s.Text(0); }, key);
}

Status Store::SetKV(std::string_view key, const std::string& text) {
  return Execute(
      "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = "
      "excluded.value",
      key, text);
}

// Does not take settings_mu_ itself: UpdateSettings calls it with that mutex held, and a
// std::mutex locked twice by one thread deadlocks.
Result<Settings> Store::GetSettingsLocked() {
  Settings settings;
  auto doc = GetKV(kSettingsKey);
  if (!doc) {
    // Nothing stored yet is the normal first state and gives the defaults; other errors are passed
    // on, so that a failed read is not mistaken for empty settings.
    if (doc.error().Is(ErrorKind::kNotFound)) return settings;
    return std::unexpected(doc.error());
  }
  if (auto read = ReadDocument(kSettingsKey, *doc, settings); !read) {
    return std::unexpected(read.error());
  }
  return settings;
}

// Needs no settings_mu_: the document is one row read by one statement, so it is seen either
// before or after a change, never half of it.
Result<Settings> Store::GetSettings() { return GetSettingsLocked(); }

Status Store::SetSettings(const Settings& settings) {
  // Without this, a write could fall between the read and the write of UpdateSettings and be
  // overwritten by it.
  std::lock_guard lock(settings_mu_);
  return SetKV(kSettingsKey, EncodeJson(ToJson(settings)));
}

Result<Settings> Store::UpdateSettings(FunctionRef<Status(Settings&)> change) {
  // Taken before mu_, which each statement takes for itself. `change` must not call SetSettings or
  // UpdateSettings, which would lock this mutex again. It holds off writers in this store only,
  // not another process.
  std::lock_guard lock(settings_mu_);
  auto settings = GetSettingsLocked();
  if (!settings) return settings;
  // Only the local copy was modified, so returning here leaves the stored document as it was.
  if (auto changed = change(*settings); !changed) return std::unexpected(changed.error());
  if (auto saved = SetKV(kSettingsKey, EncodeJson(ToJson(*settings))); !saved) {
    return std::unexpected(saved.error());
  }
  return settings;
}

Result<Credential> Store::GetCredential() {
  auto doc = GetKV(kCredentialKey);
  // Unlike the settings, a missing credential is passed on as kNotFound, so callers can tell it
  // from one with an empty token.
  if (!doc) return std::unexpected(doc.error());
  Credential credential;
  if (auto read = ReadDocument(kCredentialKey, *doc, credential); !read) {
    return std::unexpected(read.error());
  }
  return credential;
}

Status Store::SetCredential(const Credential& credential) {
  std::lock_guard lock(credential_mu_);
  return SetKV(kCredentialKey, EncodeJson(ToJson(credential)));
}

Result<Credential> Store::UpdateCredential(FunctionRef<Status(Credential&)> change) {
  std::lock_guard lock(credential_mu_);
  auto credential = GetCredential();
  // With no credential stored this returns before `change` runs, so an update cannot create the
  // record; SetCredential does that.
  if (!credential) return credential;
  if (auto changed = change(*credential); !changed) return std::unexpected(changed.error());
  if (auto saved = SetKV(kCredentialKey, EncodeJson(ToJson(*credential))); !saved) {
    return std::unexpected(saved.error());
  }
  return credential;
}

}  // namespace qv::store
