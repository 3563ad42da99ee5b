// The panel's persistent state: one SQLite file "quorvane.db" in the data directory.
//
// All statements run one after another on a single connection guarded by a mutex, so
// every method is safe to call from any thread. A method is one statement unless its
// comment says otherwise; sequences are not transactions. Lookups by key that match
// nothing fail with ErrorKind::kNotFound.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/function_ref.h"
#include "store/records.h"

namespace qv::store {

class Database;
class Statement;

// Where the mappings and domains tables stand: the rows of either that this store's
// connection has written, and SQLite's data_version, which moves when another connection
// (another process, the sqlite3 shell) commits to the file. Equal marks mean the rows of
// both are unchanged.
struct MappingsMark {
  uint64_t own_writes = 0;
  int64_t data_version = 0;
  bool operator==(const MappingsMark&) const = default;
};

struct MappingsListing {
  MappingsMark mark;  // taken before the rows were read
  // Every mapping as ListMappings orders them; nullopt when the mark equalled the one
  // the caller knew.
  std::optional<std::vector<Mapping>> rows;
};

// What the overview shows, read together.
struct OverviewCounts {
  Settings settings;
  bool credential_configured = false;  // a credential with a token is stored
  int64_t domain_count = 0;
  int64_t mapping_count = 0;
  bool must_change_password = false;  // of the user asked about
  bool second_factor = false;         // the user asked about has a live second factor
};

// The statements (CREATE ... IF NOT EXISTS) that make every table and index of this panel's
// database; Open runs them on every start.
const char* SchemaSql();

class Store {
 public:
  // Creates `data_dir` (0700) when missing, opens or creates quorvane.db (0600) and
  // creates any missing table. Fails with the directory or database error.
  [[nodiscard]] static Result<std::unique_ptr<Store>> Open(const std::string& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Key-value records. GetSettings gives an all-empty record when none is stored;
  // GetCredential fails with kNotFound.
  [[nodiscard]] Result<Settings> GetSettings();
  [[nodiscard]] Status SetSettings(const Settings& settings);
  // Reads the settings, lets `change` modify them and writes them back, with no other
  // settings writer in between. When `change` fails nothing is written.
  [[nodiscard]] Result<Settings> UpdateSettings(FunctionRef<Status(Settings&)> change);
  [[nodiscard]] Result<Credential> GetCredential();
  [[nodiscard]] Status SetCredential(const Credential& credential);
  // Reads the credential, lets `change` modify it and writes it back, with no other
  // credential writer in between; kNotFound when none is stored. When `change` fails
  // nothing is written.
  [[nodiscard]] Result<Credential> UpdateCredential(FunctionRef<Status(Credential&)> change);

  // Docker discovery's settings (docker_settings.cpp); the defaults when none are stored.
  [[nodiscard]] Result<DockerSettings> GetDockerSettings();
  [[nodiscard]] Status SetDockerSettings(const DockerSettings& settings);

  // The overview's figures in one read transaction (one file lock, not one per
  // statement). Fails only when the settings cannot be read; any other part that cannot
  // be read counts as absent (0, false).
  [[nodiscard]] Result<OverviewCounts> ReadOverview(int64_t user_id);

  // Users.
  // True when the users table has no row.
  [[nodiscard]] Result<bool> HasNoUsers();
  [[nodiscard]] Status EnsureAdmin(const std::string& username, const std::string& hash);
  [[nodiscard]] Result<User> GetUserByUsername(const std::string& username);
  [[nodiscard]] Result<User> GetUserByID(int64_t id);
  [[nodiscard]] Status UpdateUser(int64_t id, const std::string& username, const std::string& hash,
                                  bool must_change_password);
  // Password recovery, in one transaction: sets the hash, marks the password must-change,
  // deletes every session of the user and turns off the user's second factor. kNotFound when no
  // user has that name.
  [[nodiscard]] Status ResetPassword(const std::string& username, const std::string& hash);

  // Second factor (totp.cpp). GetTotp fails with kNotFound when the user has none.
  [[nodiscard]] Result<TotpRecord> GetTotp(int64_t user_id);
  // Stores `secret` as the user's pending enrolment, replacing an earlier pending one;
  // kDuplicate when the factor is already on (nothing is changed then).
  [[nodiscard]] Status SaveTotpPending(int64_t user_id, const std::string& secret);
  // In one transaction: turns on the pending enrolment holding `secret`, marks `step` used
  // and replaces the recovery codes with `code_hashes`. kNotFound when no enrolment with
  // that secret is pending (a concurrent restart or confirmation won).
  [[nodiscard]] Status EnableTotp(int64_t user_id, const std::string& secret, int64_t step,
                                  const std::vector<std::string>& code_hashes);
  // Marks `step` used when it is newer than the last one used, or when the last one used
  // is after `newest_step` (stale: marked while the clock ran ahead); kNotFound otherwise,
  // so that of two requests with the same code only one gets through.
  [[nodiscard]] Status UseTotpStep(int64_t user_id, int64_t step, int64_t newest_step);
  [[nodiscard]] Result<std::vector<RecoveryCode>> ListRecoveryCodes(int64_t user_id);
  [[nodiscard]] Result<int64_t> CountRecoveryCodes(int64_t user_id);
  // Deletes one recovery code; kNotFound when another request used it first.
  [[nodiscard]] Status UseRecoveryCode(int64_t id);
  // Removes the user's second factor and recovery codes, in one transaction.
  [[nodiscard]] Status DeleteTotp(int64_t user_id);

  // Sessions, keyed by whatever token text the session manager hands in.
  [[nodiscard]] Status SaveSession(const std::string& token, int64_t user_id,
                                   const std::string& username, SysSeconds expires_at);
  [[nodiscard]] Result<SessionRow> GetSession(const std::string& token);
  [[nodiscard]] Status DeleteSession(const std::string& token);
  [[nodiscard]] Status DeleteSessionsByUser(int64_t user_id);
  [[nodiscard]] Status DeleteExpiredSessions();
  // Deletes the user's sessions but the `keep` first saved last (saving an existing token
  // again keeps its place).
  [[nodiscard]] Status DeleteOldestSessions(int64_t user_id, int keep);

  // API tokens (api_tokens.cpp). CreateApiToken fails with kDuplicate when the name is
  // taken and answers the new row's id; GetApiTokenByHash fails with kNotFound.
  [[nodiscard]] Result<int64_t> CreateApiToken(const ApiToken& token);
  // The user's tokens, oldest first.
  [[nodiscard]] Result<std::vector<ApiToken>> ListApiTokens(int64_t user_id);
  [[nodiscard]] Result<ApiToken> GetApiToken(int64_t id);
  [[nodiscard]] Result<ApiToken> GetApiTokenByHash(const std::string& token_hash);
  // Sets the token's last use to `at` unless it is already that recent.
  [[nodiscard]] Status TouchApiToken(int64_t id, const std::string& at);
  // kNotFound when the user has no token with that id.
  [[nodiscard]] Status DeleteApiToken(int64_t user_id, int64_t id);

  // The audit log (audit.cpp), kept kAuditKeepDays or kAuditKeepEntries, whichever is less.
  static constexpr std::chrono::days kAuditKeepDays{90};
  static constexpr int64_t kAuditKeepEntries = 20000;
  [[nodiscard]] Status AppendAudit(const AuditEntry& entry);
  [[nodiscard]] Result<AuditPage> ListAudit(const AuditQuery& query);
  // The kinds and actors that occur in the log, each sorted, for the filters.
  [[nodiscard]] Result<std::vector<std::string>> AuditKinds();
  [[nodiscard]] Result<std::vector<std::string>> AuditActors();
  // Deletes the entries older than `before` and all but the newest `keep`, in one
  // transaction.
  [[nodiscard]] Status PruneAudit(const std::string& before, int64_t keep);
  // PruneAudit with the kept time and count, counted back from `now`.
  [[nodiscard]] Status PruneAuditAsKept(SysSeconds now) {
    return PruneAudit(FormatTimestamp(now - kAuditKeepDays), kAuditKeepEntries);
  }

  // Domains.
  [[nodiscard]] Result<std::vector<Domain>> ListDomains();
  [[nodiscard]] Result<int64_t> CountDomains();
  [[nodiscard]] Result<Domain> GetDomain(int64_t id);
  [[nodiscard]] Result<Domain> GetDomainByName(const std::string& name);
  // Inserts by name, or updates zone_id, status and name_servers of the row of that name.
  [[nodiscard]] Result<int64_t> UpsertDomain(const Domain& domain);
  // UpsertDomain for each, in one transaction: all are stored or none.
  [[nodiscard]] Status UpsertDomains(const std::vector<Domain>& domains);
  [[nodiscard]] Status DeleteDomain(int64_t id);

  // Tunnels.
  [[nodiscard]] Status SaveTunnel(const Tunnel& tunnel);
  [[nodiscard]] Result<Tunnel> GetTunnel(const std::string& id);
  [[nodiscard]] Result<std::vector<Tunnel>> ListTunnels();
  [[nodiscard]] Status DeleteTunnel(const std::string& id);

  // Mappings.
  [[nodiscard]] Result<std::vector<Mapping>> ListMappings();
  // The current mark, and the rows only when it differs from `known`. The mark is taken
  // before the rows are read, so rows written after it only make the next mark differ.
  [[nodiscard]] Result<MappingsListing> ListMappingsSince(const std::optional<MappingsMark>& known);
  [[nodiscard]] Result<int64_t> CountMappings();
  [[nodiscard]] Result<std::vector<Mapping>> ListMappingsByTunnel(const std::string& tunnel_id);
  [[nodiscard]] Result<Mapping> GetMapping(int64_t id);
  [[nodiscard]] Result<Mapping> GetMappingByHostname(const std::string& hostname);
  [[nodiscard]] Result<Mapping> GetPanelRemoteMapping();
  // Adds a mapping; an existing hostname fails with kDuplicate, "duplicate: 主机名 X 已存在".
  // On that failure `existing_id`, when given, receives the existing row's id.
  [[nodiscard]] Result<int64_t> CreateMapping(const Mapping& mapping,
                                              int64_t* existing_id = nullptr);
  // With an id: rewrites that row (hostname included), kNotFound when there is none.
  // Without: adds the mapping or updates the row with the same hostname.
  [[nodiscard]] Result<int64_t> UpsertMapping(const Mapping& mapping);
  // UpsertMapping for each, in one transaction: all are stored or none.
  [[nodiscard]] Status UpsertMappings(const std::vector<Mapping>& mappings);
  [[nodiscard]] Status DeleteMapping(int64_t id);

  // Connector options of mappings (mapping_options.cpp): the originRequest object of a
  // mapping's ingress rule as JSON text, by mapping id; they go with the mapping row.
  [[nodiscard]] Result<std::map<int64_t, std::string>> ListOriginRequests();
  // In one transaction: each mapping added, or rewritten when its hostname (or id) is
  // stored, with its options ("" removes them), and each alert webhook added (id 0) or
  // rewritten. All are stored or none; the mappings' ids in order.
  [[nodiscard]] Result<std::vector<int64_t>> ImportMappings(
      const std::vector<MappingImport>& rows, const std::vector<AlertWebhook>& webhooks = {});

  // A consistent copy of the whole database as the bytes of a database file, made with
  // SQLite's online backup API while no statement of this store runs.
  [[nodiscard]] Result<std::string> Snapshot();

  // Logins in front of mappings (protections.cpp). A mapping's protection goes with the
  // mapping row. GetProtection fails with kNotFound when the mapping has none.
  [[nodiscard]] Result<Protection> GetProtection(int64_t mapping_id);
  // Every protection, ordered by mapping id.
  [[nodiscard]] Result<std::vector<Protection>> ListProtections();
  // Adds or replaces the protection of p.mapping_id, stamping updated_at now; kNotFound
  // when that mapping no longer exists.
  [[nodiscard]] Status SaveProtection(const Protection& p);
  [[nodiscard]] Status DeleteProtection(int64_t mapping_id);

  // The panel's notification policy at Cloudflare (cloud_alert.cpp). GetCloudAlert fails
  // with kNotFound when none is kept; SaveCloudAlert stamps updated_at now.
  [[nodiscard]] Result<CloudAlert> GetCloudAlert();
  [[nodiscard]] Status SaveCloudAlert(const CloudAlert& alert);
  [[nodiscard]] Status DeleteCloudAlert();
  // Alert webhooks (alert_webhooks.cpp), oldest first. GetAlertWebhook, Update and
  // Delete fail with kNotFound when no webhook has that id.
  [[nodiscard]] Result<int64_t> CreateAlertWebhook(const AlertWebhook& hook);
  [[nodiscard]] Result<std::vector<AlertWebhook>> ListAlertWebhooks();
  [[nodiscard]] Result<AlertWebhook> GetAlertWebhook(int64_t id);
  // Rewrites name, preset, url, params and events; the last delivery stays.
  [[nodiscard]] Status UpdateAlertWebhook(const AlertWebhook& hook);
  [[nodiscard]] Status DeleteAlertWebhook(int64_t id);
  // Keeps the result of a delivery; kNotFound when the webhook was deleted meanwhile.
  [[nodiscard]] Status RecordAlertDelivery(int64_t id, const std::string& at, int64_t status,
                                           const std::string& error);

  // Cache settings. An empty mode is stored as "respect", hours <= 0 as 4.
  [[nodiscard]] Result<std::vector<CacheSettings>> ListCacheSettings();
  [[nodiscard]] Status UpsertCacheSettings(const CacheSettings& cache);

  // Health history (health_history.cpp). Counts the samples into their five-minute
  // buckets, in one transaction. When `now` has entered a bucket no earlier call saw, it
  // also drops the buckets older than kHealthHistoryKept and those of deleted mappings.
  [[nodiscard]] Status RecordHealth(const std::vector<HealthSample>& samples, SysSeconds now);
  // The buckets starting at or after `since`, of one mapping (`mapping_id` > 0) or of all,
  // ordered by mapping and time.
  [[nodiscard]] Result<std::vector<HealthBucket>> ListHealthBuckets(SysSeconds since,
                                                                    int64_t mapping_id = 0);
  // Each mapping's checks since `since` summed over its buckets (`start` is left unset),
  // ordered by mapping.
  [[nodiscard]] Result<std::vector<HealthBucket>> SumHealthBuckets(SysSeconds since);

 private:
  Store();
  [[nodiscard]] Status Migrate();
  // Runs `body` inside BEGIN IMMEDIATE ... COMMIT with mu_ held; rolls back when it fails.
  [[nodiscard]] Status InTransaction(FunctionRef<Status()> body);
  // Runs `body` inside a deferred BEGIN ... COMMIT with mu_ held, for reads that belong
  // together: the statements share one snapshot and one file lock.
  [[nodiscard]] Status InReadTransaction(FunctionRef<Status()> body);
  // Runs `body` between `begin` and COMMIT with mu_ held; rolls back when either fails.
  [[nodiscard]] Status RunTransaction(const char* begin, FunctionRef<Status()> body);
  // The text of the kv document `key`; kNotFound when there is none.
  [[nodiscard]] Result<std::string> GetKV(std::string_view key);
  // Keeps `text` as the kv document `key`, replacing what was there.
  [[nodiscard]] Status SetKV(std::string_view key, const std::string& text);
  [[nodiscard]] Result<Settings> GetSettingsLocked();

  // One-statement helpers (query.h). PrepareBound expects mu_ held; the others take it.
  template <class... Args>
  [[nodiscard]] Result<Statement> PrepareBound(std::string_view sql, const Args&... args);
  // Every row, read by `row`.
  template <class Row, class... Args>
  [[nodiscard]] auto SelectAll(std::string_view sql, Row row, const Args&... args)
      -> Result<std::vector<decltype(row(std::declval<Statement&>()))>>;
  // The first row, kNotFound when there is none.
  template <class Row, class... Args>
  [[nodiscard]] auto SelectOne(std::string_view sql, Row row, const Args&... args)
      -> Result<decltype(row(std::declval<Statement&>()))>;
  template <class... Args>
  [[nodiscard]] Status Execute(std::string_view sql, const Args&... args);
  // Execute for a statement that must change a row: kNotFound when none changed.
  template <class... Args>
  [[nodiscard]] Status ExecuteOnRow(std::string_view sql, const Args&... args);

  using ConnectionLock = std::unique_lock<std::recursive_timed_mutex>;
  // mu_ held, or kBusy (the thread marked) when it could not be had within kLockWait:
  // a connection stuck waiting on another process's lock must not queue every request.
  [[nodiscard]] Result<ConnectionLock> LockConnection();

  // Guards db_: one statement at a time on the one connection. Recursive so that a
  // transaction's body can run the one-statement helpers on its own thread.
  std::recursive_timed_mutex mu_;
  const std::unique_ptr<Database> db_;  // never null
  int64_t health_pruned_bucket_ = 0;    // the bucket in which RecordHealth last pruned; mu_
  uint64_t mapping_writes_ = 0;         // rows of mappings and domains written through db_; mu_
  std::mutex settings_mu_;    // serialises read-change-write sequences of the settings record
  std::mutex credential_mu_;  // the same for the credential record
};

}  // namespace qv::store
