// Domains, tunnels, mappings and cache settings.
#include <fmt/core.h>

#include <atomic>
#include <functional>
#include <thread>

#include "store/record_json.h"
#include "store/sqlite.h"
#include "store_fixture.h"

namespace qv::store {
namespace {

using qv::testing::SqliteFile;

// Exercises the store's domains, tunnels, mappings and cache settings on a SQLite file: inserts,
// upserts, deletes, list orders, batches and concurrent writers. NewMapping builds an enabled,
// proxied row without an id, which an upsert matches by hostname; a test that sets the id chooses
// the row to rewrite instead. Some tests open the same file over a second connection to run raw
// SQL, such as a trigger or a write the store did not make itself. The Statement tests work on
// Database directly, without a store.
Mapping NewMapping(std::string hostname, std::string service = "http://127.0.0.1:3000") {
  Mapping m;
  m.hostname = std::move(hostname);
  m.service = std::move(service);
  m.enabled = true;
  m.proxied = true;
  return m;
}

TEST_F(StoreTest, UpsertDomainInsertsByNameAndUpdatesOnlyItsZoneFields) {
  auto id = store_->UpsertDomain(Domain{.name = "a.com",
                                        .zone_id = "z1",
                                        .status = "pending",
                                        .name_servers = R"(["x"])",
                                        .created_at = "2020-01-01T00:00:00Z"});
  ASSERT_OK(id);
  auto other = store_->UpsertDomain(Domain{.name = "b.com", .zone_id = "z2"});
  ASSERT_OK(other);
  // A record naming another row's id: the row found by name is the one updated.
  auto again = store_->UpsertDomain(Domain{.id = *other,
                                           .name = "a.com",
                                           .zone_id = "z9",
                                           .status = "active",
                                           .name_servers = "[]",
                                           .created_at = "2030-01-01T00:00:00Z"});
  ASSERT_OK(again);
  // The name decides, not the id: the record carried b.com's id, yet a.com's row is updated and
  // its id returned, while b.com keeps zone z2 below.
  EXPECT_EQ(*again, *id);
  auto a = store_->GetDomain(*id);
  ASSERT_OK(a);
  EXPECT_EQ(a->zone_id, "z9");
  EXPECT_EQ(a->status, "active");
  EXPECT_EQ(a->name_servers, "[]");
  // The 2030 time in the second record is ignored, since a row keeps the creation time of its
  // insert.
  EXPECT_EQ(a->created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(store_->GetDomain(*other)->zone_id, "z2");
  // b.com was saved without a creation time, so the store filled in one that parses.
  EXPECT_TRUE(ParseTimestamp(store_->GetDomain(*other)->created_at).has_value());
}

TEST_F(StoreTest, DomainsListNewestFirstAndDeleteIsQuiet) {
  auto a = store_->UpsertDomain(Domain{.name = "a.com", .zone_id = "1"});
  auto b = store_->UpsertDomain(Domain{.name = "b.com", .zone_id = "2"});
  auto list = store_->ListDomains();
  ASSERT_OK(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "b.com");
  // Look-up by name is case-sensitive; callers must pass the name in the form it was stored.
  EXPECT_ERROR_IS(store_->GetDomainByName("A.com"), ErrorKind::kNotFound);
  EXPECT_ERROR_IS(store_->GetDomain(999), ErrorKind::kNotFound);
  EXPECT_OK(store_->DeleteDomain(*a));
  // The second delete finds no row and still succeeds, so a delete can be repeated.
  EXPECT_OK(store_->DeleteDomain(*a));
  EXPECT_EQ(store_->ListDomains()->size(), 1u);
  EXPECT_EQ(*store_->CountDomains(), 1);
  (void)b;
}

TEST_F(StoreTest, IdsAreNeverReused) {
  auto d1 = store_->UpsertDomain(Domain{.name = "a.com", .zone_id = "1"});
  // The row with the highest id is the one deleted. That is the case where a plain SQLite rowid
  // would be handed out again, and an old id kept elsewhere would then point to a different
  // domain.
  ASSERT_OK(store_->DeleteDomain(*d1));
  auto d2 = store_->UpsertDomain(Domain{.name = "b.com", .zone_id = "2"});
  EXPECT_GT(*d2, *d1);
  auto m1 = store_->CreateMapping(NewMapping("a.a.com"));
  ASSERT_OK(store_->DeleteMapping(*m1));
  auto m2 = store_->CreateMapping(NewMapping("b.a.com"));
  EXPECT_GT(*m2, *m1);
}

TEST_F(StoreTest, SaveTunnelReplacesNameAndTokenButNeverCreatedAt) {
  ASSERT_OK(store_->SaveTunnel(
      Tunnel{.id = "t1", .name = "one", .token = "tok", .created_at = "2024-05-06T07:08:09Z"}));
  // An empty token is a value like any other: it overwrites "tok" and does not mean "leave as it
  // was". Only the creation time resists the second save.
  ASSERT_OK(store_->SaveTunnel(
      Tunnel{.id = "t1", .name = "renamed", .token = "", .created_at = "2030-01-01T00:00:00Z"}));
  auto t = store_->GetTunnel("t1");
  ASSERT_OK(t);
  EXPECT_EQ(t->name, "renamed");
  EXPECT_EQ(t->token, "");
  EXPECT_EQ(t->created_at, "2024-05-06T07:08:09Z");

  ASSERT_OK(store_->SaveTunnel(Tunnel{.id = "t2", .name = "two"}));
  EXPECT_TRUE(ParseTimestamp(store_->GetTunnel("t2")->created_at).has_value());
  EXPECT_ERROR_IS(store_->GetTunnel("nope"), ErrorKind::kNotFound);
  EXPECT_OK(store_->DeleteTunnel("nope"));
}

TEST_F(StoreTest, ListTunnelsOrdersByCreatedAtThenId) {
  const char* same = "2024-01-01T00:00:00Z";
  // Rows go in as b, c, a, so insertion order cannot pass for the right answer: c is a year older
  // and comes first, then a and b share a time and fall back to their ids.
  ASSERT_OK(store_->SaveTunnel(Tunnel{.id = "b", .name = "", .created_at = same}));
  ASSERT_OK(
      store_->SaveTunnel(Tunnel{.id = "c", .name = "", .created_at = "2023-01-01T00:00:00Z"}));
  ASSERT_OK(store_->SaveTunnel(Tunnel{.id = "a", .name = "", .created_at = same}));
  auto list = store_->ListTunnels();
  ASSERT_OK(list);
  std::vector<std::string> ids;
  for (const auto& t : *list) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"c", "a", "b"}));
}

TEST_F(StoreTest, TunnelJsonLeavesOutAnEmptyToken) {
  // The comparison is on text, so key order counts as well. Without a token the key is missing
  // altogether and not written as an empty string.
  EXPECT_EQ(EncodeJson(ToJson(Tunnel{.id = "i", .name = "n", .created_at = "c"})),
            R"({"id":"i","name":"n","created_at":"c"})");
  EXPECT_EQ(EncodeJson(ToJson(Tunnel{.id = "i", .name = "n", .token = "t", .created_at = "c"})),
            R"({"id":"i","name":"n","token":"t","created_at":"c"})");
}

TEST_F(StoreTest, CreateMappingFillsDefaultsAndRefusesAnExistingHostname) {
  auto id = store_->CreateMapping(NewMapping("app.a.com", "http://x/?a=1&b=2"));
  ASSERT_OK(id);
  auto m = store_->GetMapping(*id);
  ASSERT_OK(m);
  EXPECT_EQ(m->kind, "mapping");
  // A new row gets one and the same time in both fields, so a difference between them later means
  // it was changed.
  EXPECT_EQ(m->created_at, m->updated_at);
  EXPECT_TRUE(ParseTimestamp(m->created_at).has_value());
  EXPECT_EQ(EncodeJson(ToJson(*m)).find("&"), std::string::npos);  // \u0026 in JSON

  int64_t existing = 0;
  // On a duplicate the optional second argument receives the id of the row that holds the
  // hostname, so the caller can go on with that row without another look-up.
  auto dup = store_->CreateMapping(NewMapping("app.a.com", "http://other"), &existing);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kDuplicate));
  EXPECT_EQ(dup.error().text(), "duplicate: 主机名 app.a.com 已存在");
  EXPECT_EQ(existing, *id);
  EXPECT_EQ(store_->GetMapping(*id)->service, "http://x/?a=1&b=2");

  Mapping own = NewMapping("old.a.com");
  own.created_at = "2020-01-01T00:00:00Z";
  own.kind = "panel_remote";
  auto own_id = store_->CreateMapping(own);
  ASSERT_OK(own_id);
  EXPECT_EQ(store_->GetMapping(*own_id)->created_at, "2020-01-01T00:00:00Z");
  // A creation time given by the caller is kept, but the update time is stamped by the store
  // whatever the record says.
  EXPECT_NE(store_->GetMapping(*own_id)->updated_at, "2020-01-01T00:00:00Z");
}

TEST_F(StoreTest, InsertRaceOnTheUniqueConstraintReportsDuplicate) {
  // Another connection takes the hostname between the look-up and the insert; the
  // constraint then speaks, as the same duplicate error.
  ASSERT_OK(store_->CreateMapping(NewMapping("x.a.com")));
  SqliteFile db(db_path());
  // The trigger plays the other connection. It fires once the store's insert has begun, puts in a
  // row with the same hostname first, and so makes the store's own row break the unique
  // constraint. The failed statement also takes the trigger's row back, so no lasting owner of the
  // hostname remains afterwards.
  db.Exec(
      "CREATE TRIGGER steal BEFORE INSERT ON mappings WHEN NEW.hostname = 'race.a.com' "
      "BEGIN INSERT OR IGNORE INTO mappings(hostname, service, created_at, updated_at) "
      "SELECT 'race.a.com', 's', 't', 't' WHERE NOT EXISTS "
      "(SELECT 1 FROM mappings WHERE hostname = 'race.a.com'); END");
  int64_t existing = -1;
  auto dup = store_->CreateMapping(NewMapping("race.a.com"), &existing);
  ASSERT_FALSE(dup.has_value());
  EXPECT_TRUE(dup.error().Is(ErrorKind::kDuplicate)) << dup.error().text();
  EXPECT_EQ(dup.error().text(), "duplicate: 主机名 race.a.com 已存在");
}

TEST_F(StoreTest, UpsertMappingWithoutIdUpdatesTheRowOfTheSameHostname) {
  Mapping first = NewMapping("app.a.com");
  first.kind = "panel_remote";
  first.created_at = "2020-01-01T00:00:00Z";
  auto id = store_->CreateMapping(first);
  ASSERT_OK(id);

  // Nearly every field differs from the first record, so a column forgotten in the update shows up
  // in the checks below.
  Mapping next = NewMapping("app.a.com", "http://127.0.0.1:9");
  next.enabled = false;
  next.proxied = false;
  next.domain_id = 5;
  next.tunnel_id = "t";
  next.dns_record_id = "r";
  next.created_at = "2030-01-01T00:00:00Z";
  auto again = store_->UpsertMapping(next);
  ASSERT_OK(again);
  // The present row's id comes back, so callers can use the result without knowing whether the row
  // was inserted or updated.
  EXPECT_EQ(*again, *id);
  auto m = store_->GetMapping(*id);
  ASSERT_OK(m);
  EXPECT_EQ(m->hostname, "app.a.com");
  EXPECT_EQ(m->service, "http://127.0.0.1:9");
  EXPECT_FALSE(m->enabled);
  EXPECT_FALSE(m->proxied);
  EXPECT_EQ(m->domain_id, 5);
  EXPECT_EQ(m->tunnel_id, "t");
  EXPECT_EQ(m->dns_record_id, "r");
  EXPECT_EQ(m->kind, "mapping");  // an empty kind turns a panel_remote row into a mapping
  EXPECT_EQ(m->created_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(store_->ListMappings()->size(), 1u);

  auto added = store_->UpsertMapping(NewMapping("new.a.com"));
  ASSERT_OK(added);
  // A hostname not yet stored takes the insert path and gets a fresh id.
  EXPECT_GT(*added, *id);
}

TEST_F(StoreTest, UpsertMappingWithIdRewritesThatRowHostnameIncluded) {
  auto id = store_->CreateMapping(NewMapping("old.a.com"));
  auto other = store_->CreateMapping(NewMapping("other.a.com"));
  Mapping edit = NewMapping("new.a.com", "http://edited");
  // With an id set, the hostname is just another column to rewrite. Without it this upsert would
  // add a third row and leave old.a.com in place.
  edit.id = *id;
  auto same = store_->UpsertMapping(edit);
  ASSERT_OK(same);
  EXPECT_EQ(*same, *id);
  EXPECT_ERROR_IS(store_->GetMappingByHostname("old.a.com"), ErrorKind::kNotFound);
  EXPECT_EQ(store_->GetMappingByHostname("new.a.com")->id, *id);
  EXPECT_EQ(store_->ListMappings()->size(), 2u);

  Mapping missing = NewMapping("ghost.a.com");
  // An id that matches no row is an error and not a request to insert, so a mapping deleted in the
  // meantime is not brought back by a late edit.
  missing.id = 999;
  EXPECT_ERROR_IS(store_->UpsertMapping(missing), ErrorKind::kNotFound);
  EXPECT_ERROR_IS(store_->GetMappingByHostname("ghost.a.com"), ErrorKind::kNotFound);

  Mapping clash = NewMapping("other.a.com");
  // The target id is valid but its new hostname belongs to another row; the upsert fails and that
  // other row stays as it was.
  clash.id = *id;
  EXPECT_FALSE(store_->UpsertMapping(clash).has_value());
  EXPECT_EQ(store_->GetMapping(*other)->hostname, "other.a.com");
}

TEST_F(StoreTest, MappingListsAndPanelRemoteLookup) {
  Mapping a = NewMapping("a.a.com");
  a.tunnel_id = "t1";
  Mapping b = NewMapping("b.a.com");
  b.tunnel_id = "t2";
  Mapping c = NewMapping("c.a.com");
  c.tunnel_id = "t1";
  EXPECT_EQ(*store_->CountMappings(), 0);
  for (const auto& m : {a, b, c}) ASSERT_OK(store_->CreateMapping(m));
  EXPECT_EQ(*store_->CountMappings(), 3);
  auto by_tunnel = store_->ListMappingsByTunnel("t1");
  ASSERT_OK(by_tunnel);
  ASSERT_EQ(by_tunnel->size(), 2u);
  // The newest row comes first, so c precedes a in the list for tunnel t1, just as it leads the
  // full list.
  EXPECT_EQ((*by_tunnel)[0].hostname, "c.a.com");
  EXPECT_EQ((*store_->ListMappings())[0].hostname, "c.a.com");
  EXPECT_ERROR_IS(store_->GetPanelRemoteMapping(), ErrorKind::kNotFound);
  Mapping panel = NewMapping("panel.a.com");
  panel.kind = "panel_remote";
  ASSERT_OK(store_->CreateMapping(panel));
  EXPECT_EQ(store_->GetPanelRemoteMapping()->hostname, "panel.a.com");
  EXPECT_ERROR_IS(store_->GetMappingByHostname("A.a.com"), ErrorKind::kNotFound);
}

TEST(MappingJson, WrittenFormEqualsTheTreeFormForHostileFields) {
  Mapping m;
  m.id = 42;
  m.domain_id = -1;
  m.enabled = true;
  // Characters that matter in HTML and JSON, bytes that are not valid UTF-8, the line separator
  // U+2028 and an empty string: the inputs on which two separate encoders are likeliest to differ.
  const std::string texts[] = {"a.example.com", "<b>&\"q\"", "\xff\xc3(", "中文\u2028", ""};
  for (const auto& text : texts) {
    m.hostname = m.service = m.tunnel_id = m.dns_record_id = m.kind = m.created_at = m.updated_at =
        text;
    // Flipped on each pass so that both boolean values go through the two encoders.
    m.proxied = !m.proxied;
    JsonWriter w;
    WriteJson(w, m);
    // The direct writer and the tree encoder must agree byte for byte; a field added to one has to
    // be added to the other in the same place.
    EXPECT_EQ(w.Take(), EncodeJson(ToJson(m))) << ::testing::PrintToString(text);
  }
}

TEST_F(StoreTest, BooleansReadTrueOnlyForOne) {
  SqliteFile db(db_path());
  // Written in raw SQL to get a 2 into the column. Reading compares with 1, so a nonzero 2 still
  // comes back as false.
  db.Exec(
      "INSERT INTO mappings(hostname, service, enabled, proxied, created_at, updated_at) "
      "VALUES('h', 's', 2, 1, 't', 't')");
  auto m = store_->GetMappingByHostname("h");
  ASSERT_OK(m);
  EXPECT_FALSE(m->enabled);
  EXPECT_TRUE(m->proxied);
}

TEST_F(StoreTest, CacheSettingsDefaultsTable) {
  struct Case {
    std::string mode;
    int64_t hours;
    std::string want_mode;
    int64_t want_hours;
  };
  // An empty mode becomes "respect", and hours of 0 or -3 become 4, while 1 is kept as the
  // smallest value tried that stands by itself.
  const Case cases[] = {{"", 0, "respect", 4},
                        {"", -3, "respect", 4},
                        {"bypass", 12, "bypass", 12},
                        {"aggressive", 1, "aggressive", 1}};
  for (const auto& c : cases) {
    ASSERT_OK(store_->UpsertCacheSettings(CacheSettings{.zone_id = "z",
                                                        .domain_name = "a.com",
                                                        .mode = c.mode,
                                                        .edge_ttl_hours = c.hours,
                                                        .dev_mode = true}));
    auto list = store_->ListCacheSettings();
    ASSERT_OK(list);
    // Each case saves the same zone id, so the row is replaced and the list never grows past one.
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].mode, c.want_mode);
    EXPECT_EQ((*list)[0].edge_ttl_hours, c.want_hours);
    EXPECT_TRUE((*list)[0].dev_mode);
  }
}

TEST_F(StoreTest, ConcurrentUpsertsOfOneNameLandOnOneRowWithoutErrors) {
  // Eight writers bind the same domain and upsert the same hostname again and again:
  // each call succeeds, and each name ends up as exactly one row. (Few enough rounds that
  // no writer waits out the connection lock's limit on a loaded machine.)
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // The id is 0, so the row is found by name. Each thread brings its own zone and service,
        // and whichever writes last wins; the checks therefore look at row counts and not at those
        // values.
        Domain d{0, "race.com", "zone" + std::to_string(t), "active", "[]", ""};
        // Failures are counted and not asserted here, because a fatal assertion would leave only
        // this thread's function and not the test.
        if (!store_->UpsertDomain(d)) ++failures;
        Mapping m = NewMapping("app.race.com", "http://127.0.0.1:" + std::to_string(3000 + t));
        if (!store_->UpsertMapping(m)) ++failures;
      }
    });
  }
  // Joining first makes the count and the lists below final: 8 threads times 40 rounds times 2
  // upserts, 640 calls in all.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto domains = store_->ListDomains();
  ASSERT_OK(domains);
  EXPECT_EQ(domains->size(), 1u);
  auto mappings = store_->ListMappings();
  ASSERT_OK(mappings);
  EXPECT_EQ(mappings->size(), 1u);
}

TEST_F(StoreTest, RenamingAMappingOntoAnotherHostnameIsADuplicate) {
  ASSERT_OK(store_->CreateMapping(NewMapping("a.a.com")));
  auto b = store_->CreateMapping(NewMapping("b.a.com"));
  ASSERT_OK(b);
  Mapping m = NewMapping("a.a.com");
  m.id = *b;
  auto renamed = store_->UpsertMapping(m);
  ASSERT_FALSE(renamed.has_value());
  // An update that hits the unique hostname reports the same error kind as a create does, so
  // callers need only one check for both.
  EXPECT_TRUE(renamed.error().Is(ErrorKind::kDuplicate)) << renamed.error().text();
}

TEST(StatementTest, AMovedStatementKeepsItsBindFailure) {
  qv::testing::TempDir tmp;
  Database db;
  ASSERT_OK(db.Open(tmp.File("t.db")));
  ASSERT_OK(db.Exec("CREATE TABLE t(a TEXT)"));
  auto stmt = db.Prepare("INSERT INTO t(a) VALUES(?)");
  ASSERT_OK(stmt);
  // Bind can be chained and so does not report the failure at once; the statement holds it until
  // it is run.
  stmt->Bind("one").Bind("two");  // there is no second parameter
  // The move has to take the recorded failure along. If it were lost, Run would insert "one" and
  // report success.
  Statement moved(std::move(*stmt));
  EXPECT_FALSE(moved.Run().has_value());
}

TEST(StatementTest, AReusedStatementStartsOverWithoutItsFormerBindings) {
  qv::testing::TempDir tmp;
  Database db;
  ASSERT_OK(db.Open(tmp.File("t.db")));
  ASSERT_OK(db.Exec("PRAGMA journal_mode = WAL; CREATE TABLE t(a INTEGER, b TEXT);"
                    "INSERT INTO t VALUES(1, 'x'), (2, 'y'), (3, 'z');"));
  // All the selects below use this exact text, so a statement kept for reuse by its text can come
  // back, and must do so without its old binding or read position.
  constexpr char kSelect[] = "SELECT a FROM t WHERE a >= ? ORDER BY a";
  {
    auto first = db.Prepare(kSelect);
    ASSERT_OK(first);
    first->Bind(2);
    // Only the row with 2 is read; 3 is still to come when the statement goes out of scope.
    ASSERT_TRUE(*first->Step());
    EXPECT_EQ(first->Int(0), 2);
  }  // dropped between rows
  // Another connection can write and fold the log back: the dropped statement holds no read.
  Database other;
  ASSERT_OK(other.Open(tmp.File("t.db")));
  ASSERT_OK(other.Exec("INSERT INTO t VALUES(4, 'w')"));
  // A TRUNCATE checkpoint cannot finish while a reader still uses the log. The first column of its
  // result is 0 when nothing blocked it.
  auto checkpoint = other.Prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_OK(checkpoint);
  ASSERT_TRUE(*checkpoint->Step());
  EXPECT_EQ(checkpoint->Int(0), 0) << "the checkpoint was blocked by a reader";
  auto again = db.Prepare(kSelect);
  ASSERT_OK(again);
  ASSERT_FALSE(*again->Step());  // the former 2 is not bound any more: NULL matches nothing
  auto rebound = db.Prepare(kSelect);  // while `again` is out, a second one of the same text
  ASSERT_OK(rebound);
  rebound->Bind(1);
  std::vector<int64_t> seen;
  while (*rebound->Step()) seen.push_back(rebound->Int(0));
  // All four rows appear, the one added through the other connection included, and the unfinished
  // state of the earlier statements has no effect.
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4}));
}

TEST_F(StoreTest, BatchUpsertsStoreAllOrNothing) {
  std::vector<Domain> domains;
  for (int i = 0; i < 3; ++i)
    domains.push_back({0, fmt::format("d{}.com", i), "z", "active", "[]", ""});
  ASSERT_OK(store_->UpsertDomains(domains));
  EXPECT_EQ(*store_->CountDomains(), 3);

  ASSERT_OK(store_->UpsertMappings({NewMapping("a.d0.com"), NewMapping("b.d0.com")}));
  Mapping missing = NewMapping("ghost.d0.com");
  missing.id = 999;
  // The failing row rolls back the rows before it, so a new one is not left half-imported.
  EXPECT_ERROR_IS(store_->UpsertMappings({NewMapping("c.d0.com"), missing}), ErrorKind::kNotFound);
  // c.d0.com was valid and came before the failing row, yet it is gone: the batch is a single
  // transaction.
  EXPECT_ERROR_IS(store_->GetMappingByHostname("c.d0.com"), ErrorKind::kNotFound);
  EXPECT_EQ(*store_->CountMappings(), 2);
  // And the store is usable afterwards, inside and outside a batch.
  ASSERT_OK(store_->UpsertMappings({NewMapping("c.d0.com")}));
  ASSERT_OK(store_->UpsertMapping(NewMapping("e.d0.com")));
  // Two rows from the first batch, then c and e. A transaction left open by the failed batch would
  // have broken these later writes.
  EXPECT_EQ(*store_->CountMappings(), 4);
}

TEST_F(StoreTest, MappingsMarkMovesWithEveryMappingOrDomainWriteAndOnlyThen) {
  auto first = store_->ListMappingsSince(std::nullopt);
  ASSERT_OK(first);
  ASSERT_TRUE(first->rows.has_value());
  // An empty list is not the same as no list: without a mark the rows are always given, even when
  // there are none.
  EXPECT_TRUE(first->rows->empty());
  MappingsMark mark = first->mark;

  auto id = store_->CreateMapping(NewMapping("a.example.com"));
  ASSERT_OK(id);
  Mapping edited = NewMapping("a.example.com", "http://127.0.0.1:4000");
  edited.id = *id;
  SqliteFile other(db_path());
  // The order matters: the delete needs the row made above, and the raw UPDATE needs rows still
  // present, for which b and c remain. That UPDATE leaves the number of rows unchanged, so a mark
  // based on the count would miss it. A DELETE without WHERE is listed apart because SQLite can
  // clear a table without visiting its rows.
  const std::vector<std::pair<std::string, std::function<void()>>> writes = {
      {"create", [] {}},  // made above
      {"upsert by id", [&] { ASSERT_OK(store_->UpsertMapping(edited)); }},
      {"upsert by name", [&] { ASSERT_OK(store_->UpsertMapping(NewMapping("b.example.com"))); }},
      {"batch", [&] { ASSERT_OK(store_->UpsertMappings({NewMapping("c.example.com")})); }},
      {"delete", [&] { ASSERT_OK(store_->DeleteMapping(*id)); }},
      {"another connection", [&] { other.Exec("UPDATE mappings SET enabled = 0"); }},
      {"another connection truncates", [&] { other.Exec("DELETE FROM mappings"); }},
  };
  for (const auto& [what, write] : writes) {
    write();
    auto listing = store_->ListMappingsSince(mark);
    ASSERT_OK(listing);
    // Each write is judged against the mark from the listing just before it, so one that failed to
    // move the mark cannot hide behind an earlier one.
    EXPECT_NE(listing->mark, mark) << what;
    ASSERT_TRUE(listing->rows.has_value()) << what;
    EXPECT_EQ(listing->rows->size(), store_->ListMappings()->size()) << what;
    mark = listing->mark;
  }

  // A domain write moves it too (the list marks mappings whose domain is gone); reads and
  // writes elsewhere leave it alone.
  ASSERT_OK(store_->UpsertDomain({0, "example.com", "z", "active", "[]", ""}));
  auto after_domain = store_->ListMappingsSince(mark);
  ASSERT_OK(after_domain);
  EXPECT_NE(after_domain->mark, mark);
  mark = after_domain->mark;
  // Saving settings goes to the same database but touches neither mappings nor domains, so the
  // mark has to stay.
  ASSERT_OK(store_->SetSettings(Settings{}));
  (void)store_->GetMappingByHostname("b.example.com");
  auto same = store_->ListMappingsSince(mark);
  ASSERT_OK(same);
  EXPECT_EQ(same->mark, mark);
  // Absent rows tell the caller that the list it already holds is still current.
  EXPECT_FALSE(same->rows.has_value());
}

}  // namespace
}  // namespace qv::store
