// GET /api/mappings keeps its answer between requests: every write, through the API or
// straight into the database file by another connection, must show in the next list.
#include <mutex>
#include <set>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "publish/mapping_list.h"
#include "support/sqlite_file.h"

namespace qv::testing {
namespace {

using nlohmann::json;

// The fixture sets two views of the same data side by side. List() asks the panel over HTTP, where
// a kept answer may be used; Expected() opens the store itself and renders what the file holds
// now. A byte-for-byte comparison right after a write exposes a stale answer, as long as no other
// write lands between the two calls.
class MappingListTest : public PublishingTest {
 protected:
  // The answer the list must give now: written from a fresh read of the database file.
  std::string Expected() {
    auto store = OpenStore();
    auto rows = store->ListMappings();
    auto domains = store->ListDomains();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot leave a function that
    // returns a value. The empty string returned on failure matches no good answer: even an empty
    // list is "[]" and a newline.
    EXPECT_TRUE(rows.has_value() && domains.has_value());
    if (!rows || !domains) return "";
    return publish::MappingListJson(*rows, *domains) + "\n";
  }

  std::string List() {
    auto res = api_.Get("/api/mappings");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  }

  // A set drops the order of the list. A body that is not JSON, or an entry without a hostname
  // string, throws and so fails the test.
  static std::set<std::string> Hostnames(const std::string& body) {
    std::set<std::string> names;
    for (const auto& m : json::parse(body)) names.insert(m["hostname"].get<std::string>());
    return names;
  }
};

TEST_F(MappingListTest, EveryWriteThroughTheApiShowsInTheNextList) {
  EXPECT_EQ(List(), "[]\n");
  // The second call repeats the question with no write in between, so an answer built by the first
  // may be reused here and must be outdated by the creation below.
  EXPECT_EQ(List(), "[]\n");
  auto created = CreateMapping("a.example.com", "127.0.0.1:3000");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = std::to_string(created.Json()["id"].get<int64_t>());
  EXPECT_EQ(List(), Expected());
  ASSERT_EQ(CreateMapping("b.example.com", "127.0.0.1:3001").status, 200);
  // Checked against literal names, because Expected() renders with the panel's own MappingListJson
  // and would share a mistake made there.
  EXPECT_EQ(Hostnames(List()), (std::set<std::string>{"a.example.com", "b.example.com"}));

  // Each edit is seen by the very next list.
  const std::vector<std::pair<std::string, std::string>> edits = {
      {R"({"service": "127.0.0.1:4000"})", "service"},
      {R"({"enabled": false})", "enabled"},
      {R"({"enabled": true, "proxied": false})", "proxied"},
      {R"({"hostname": "c.example.com"})", "hostname"},
  };
  // The edits pile up on one mapping: after the last one it is enabled, not proxied and named
  // c.example.com, the name the checks further down look for.
  for (const auto& [body, what] : edits) {
    ASSERT_EQ(api_.Put("/api/mappings/" + id, body).status, 200) << what;
    EXPECT_EQ(List(), Expected()) << what;
  }
  EXPECT_NE(List().find("\"c.example.com\""), std::string::npos);

  // An import from Cloudflare writes mappings too.
  fake::FakeTunnel t;
  t.account_id = kAccount;
  t.name = "imported";
  const std::string tunnel = cf_.AddTunnel(t);
  cf_.SetTunnelConfig(tunnel, json::parse(R"({"ingress": [
      {"hostname": "imp.example.com", "service": "http://127.0.0.1:5000"},
      {"service": "http_status:404"}]})"));
  ASSERT_EQ(api_.Post("/api/sync", "").status, 200);
  EXPECT_TRUE(Hostnames(List()).contains("imp.example.com"));
  EXPECT_EQ(List(), Expected());

  ASSERT_EQ(api_.Do("DELETE", "/api/mappings/" + id).status, 200);
  EXPECT_FALSE(Hostnames(List()).contains("c.example.com"));
  EXPECT_EQ(List(), Expected());
}

TEST_F(MappingListTest, WritesOfAnotherConnectionShowInTheNextList) {
  ASSERT_EQ(CreateMapping("a.example.com", "127.0.0.1:3000").status, 200);
  // Leaves an answer in place before the foreign writes begin, so the first UPDATE has something
  // to make stale.
  EXPECT_EQ(List(), Expected());
  SqliteFile db(panel_->db_path());
  // The order matters: the third statement needs the row the second inserts, the fourth leaves
  // only shell.example.com, and the last empties the table.
  const char* writes[] = {
      "UPDATE mappings SET service = 'http://127.0.0.1:9999'",
      "INSERT INTO mappings(hostname, service, created_at, updated_at) "
      "VALUES('shell.example.com', 'http://127.0.0.1:7000', '2024-05-01T10:00:00Z', "
      "'2024-05-01T10:00:00Z')",
      "UPDATE mappings SET enabled = 0 WHERE hostname = 'shell.example.com'",
      "DELETE FROM mappings WHERE hostname = 'a.example.com'",
      "DELETE FROM mappings",  // no WHERE: SQLite truncates the table
  };
  for (const char* sql : writes) {
    db.Exec(sql);
    EXPECT_EQ(List(), Expected()) << sql;
  }
  EXPECT_EQ(List(), "[]\n");
  // The panel's own write after the others: its count and the file's version both moved.
  ASSERT_EQ(CreateMapping("d.example.com", "127.0.0.1:3003").status, 200);
  EXPECT_EQ(Hostnames(List()), std::set<std::string>{"d.example.com"});
}

TEST_F(MappingListTest, ConcurrentReadersNeverMissAnAcknowledgedWrite) {
  constexpr int kWriters = 3;
  constexpr int kPerWriter = 6;
  std::mutex mu;  // guards the sets: acknowledged, being deleted, deletion acknowledged
  std::set<std::string> present, leaving, deleted;
  std::atomic<int> writers_left{kWriters};
  std::atomic<int> stale{0}, reads{0};

  // What must be seen is noted before the request is sent and judged after the answer came. The
  // request itself runs without the lock, so that reads and writes really overlap.
  auto check = [&](const HttpClient& client) {
    std::set<std::string> want, gone;
    {
      std::lock_guard lock(mu);
      want = present;
      gone = deleted;
    }
    auto res = client.Get("/api/mappings");
    if (res.status != 200) {
      ADD_FAILURE() << res.status << " " << res.body << res.error;
      return;
    }
    const auto seen = Hostnames(res.body);
    std::lock_guard lock(mu);
    for (const auto& h : want) {
      // A host whose deletion began while the request ran may be there or not. That is why leaving
      // is read now and not taken with the snapshot.
      if (!seen.contains(h) && !leaving.contains(h)) ++stale;
    }
    for (const auto& h : gone) {
      // Hostnames are never created twice, so one whose deletion was acknowledged before the
      // request must stay away.
      if (seen.contains(h)) ++stale;
    }
    ++reads;
  };

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      std::vector<int64_t> ids;
      for (int i = 0; i < kPerWriter; ++i) {
        const std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".example.com";
        auto res = CreateMapping(host, "127.0.0.1:" + std::to_string(3000 + i));
        if (res.status != 200) {
          ADD_FAILURE() << host << ": " << res.body;
          continue;
        }
        ids.push_back(res.Json()["id"].get<int64_t>());
        {
          std::lock_guard lock(mu);
          present.insert(host);
        }
        check(api_);
        if (i % 2 == 1) {  // every other one goes again
          {
            // Marked before the DELETE is sent; otherwise a reader could miss the host while it
            // still counts as firmly present.
            std::lock_guard lock(mu);
            leaving.insert(host);
          }
          ASSERT_EQ(api_.Do("DELETE", "/api/mappings/" + std::to_string(ids.back())).status, 200);
          // Both sets change under one lock, so no snapshot finds the host in present and deleted
          // at once.
          std::lock_guard lock(mu);
          present.erase(host);
          deleted.insert(host);
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0) check(api_);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale, 0) << "of " << reads << " reads";
  // The writers' own checks account for at most 3 * 6 = 18 reads; more than that proves the reader
  // threads took part.
  EXPECT_GT(reads, kWriters * kPerWriter);
  EXPECT_EQ(List(), Expected());
  // Each writer deletes its hosts 1, 3 and 5 and keeps 0, 2 and 4: 18 / 2 = 9 remain.
  EXPECT_EQ(Hostnames(List()).size(), size_t(kWriters * kPerWriter / 2));
}

}  // namespace
}  // namespace qv::testing
