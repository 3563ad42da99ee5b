// Backups: the download endpoint, the daily copies and `quorvane -restore`, all through
// the executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "e2e/publishing_fixture.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

namespace fs = std::filesystem;

std::string BackupBody(const std::string& password) {
  return nlohmann::json{{"password", password}}.dump();
}

// Writes `bytes` to a new file in `dir` and returns its path.
std::string SaveCopy(const TempDir& dir, const std::string& name, const std::string& bytes) {
  const std::string path = dir.File(name);
  EXPECT_TRUE(WriteFileText(path, bytes));
  return path;
}

// Keeps only the permission bits. A file that can't be examined gives 0, which fails a comparison
// with 0600 instead of passing unnoticed.
unsigned FileMode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Runs the executable once with `args` on `data_dir`; its exit status and output.
struct RestoreRun {
  // -1 when the process didn't exit in time, so it can't be taken for success or for the status 1
  // of a refused restore.
  int status;
  std::string out, err;
};
RestoreRun RunRestore(const std::string& data_dir, const std::vector<std::string>& args) {
  PanelOptions options;
  // Leaves only the arguments given here, so that the run is a plain `-data DIR` followed by the
  // caller's own.
  options.default_flags = false;
  options.args = {"-data", data_dir};
  options.args.insert(options.args.end(), args.begin(), args.end());
  // A restore does its work and exits without serving, so there is no readiness to wait for.
  options.wait_ready = false;
  PanelProcess run(options);
  // Must come before the output is read below, as the process may still be writing until it has
  // ended.
  auto status = run.WaitExit(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value());
  return {status.value_or(-1), ReadFileText(run.dir() + "/stdout.log"), run.Stderr()};
}

// The databases restores kept in `data_dir`, by name, and whether a restore left scratch
// files behind.
std::vector<std::string> KeptDatabases(const std::string& data_dir) {
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(data_dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("quorvane.db.before-restore")) kept.push_back(name);
    // Checked on each call, so a test that asks for the kept databases also proves that no scratch
    // file stayed behind.
    EXPECT_FALSE(name.starts_with(".restore-")) << name;
  }
  // A directory is listed in no fixed order; sorting lets callers compare the result.
  std::sort(kept.begin(), kept.end());
  return kept;
}

// A stopped panel's data directory, copied out of the panel's temporary directory, and a
// copy of its database taken through POST /api/backup.
struct StoppedPanel {
  // Both are paths inside the caller's TempDir, which must outlive them.
  std::string data, copy;
};
StoppedPanel BackUpAndStop(const TempDir& tmp) {
  PanelProcess panel;
  HttpClient api = panel.client().WithBearer(LoginToken(panel.client()));
  auto res = api.Post("/api/backup", BackupBody(kAdminPassword));
  EXPECT_EQ(res.status, 200);
  // Stopped before the directory is copied, so that no file changes during the copying.
  panel.Stop();
  // A panel whose tmp dir goes away must not take the data with it.
  fs::copy(panel.data_dir(), tmp.File("data"), fs::copy_options::recursive);
  return {tmp.File("data"), SaveCopy(tmp, "copy.db", res.body)};
}

using BackupTest = PublishingTest;

TEST_F(BackupTest, CopyTakenDuringBurstOfMappingWritesHoldsEveryAcknowledgedMapping) {
  // Guards `acknowledged`, which the four writers fill while the main thread takes snapshots of
  // it.
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 12; ++i) {
        const std::string host = "w" + std::to_string(w) + "-" + std::to_string(i) + ".example.com";
        // A host is noted only after its 200 came back. The set may therefore lag behind the
        // database, but it holds nothing that wasn't confirmed.
        if (CreateMapping(host, "127.0.0.1:" + std::to_string(3000 + i)).status == 200) {
          std::lock_guard lock(mu);
          acknowledged.insert(host);
        }
      }
    });
  }
  TempDir copies;
  struct Taken {
    // The hosts confirmed before this copy was asked for, which are the least it must hold.
    std::set<std::string> acknowledged_before;
    std::string path;
  };
  std::vector<Taken> taken;
  for (int b = 0; b < 4; ++b) {
    std::set<std::string> before;
    {
      // The snapshot must be taken before the request. Taken afterwards, it could name a mapping
      // written after the copy was made and fail a correct backup.
      std::lock_guard lock(mu);
      before = acknowledged;
    }
    auto res = api_.Post("/api/backup", BackupBody(kAdminPassword));
    ASSERT_EQ(res.status, 200) << res.body;
    taken.push_back({before, SaveCopy(copies, "copy" + std::to_string(b) + ".db", res.body)});
  }
  // Once the writers are joined, `acknowledged` can be read without the lock.
  for (auto& t : writers) t.join();
  // Four writers times 12 mappings. A single refused write would make it fewer.
  EXPECT_EQ(acknowledged.size(), 48u);
  // One more after the burst holds all of them.
  auto last = api_.Post("/api/backup", BackupBody(kAdminPassword));
  ASSERT_EQ(last.status, 200);
  taken.push_back({acknowledged, SaveCopy(copies, "last.db", last.body)});

  for (const auto& t : taken) {
    SqliteFile copy(t.path);
    // Checks the file's structure, so that a copy torn by the concurrent writes is caught even if
    // its rows can be read.
    EXPECT_EQ(copy.Scalar("PRAGMA integrity_check"), "ok") << t.path;
    std::set<std::string> held;
    for (const auto& row : copy.Rows("SELECT hostname FROM mappings")) held.insert(row[0]);
    for (const auto& host : t.acknowledged_before) {
      EXPECT_TRUE(held.contains(host)) << host << " missing from " << t.path;
    }
    // The other direction: the copy holds nothing that wasn't confirmed. A mapping stored but not
    // yet answered when the copy was made passes, because its host has joined the set by now.
    for (const auto& host : held) EXPECT_TRUE(acknowledged.contains(host)) << host;
    // The copy is a whole database: the credential is in it too.
    EXPECT_NE(copy.Scalar("SELECT value FROM kv WHERE key = 'credential'"), "");
  }
}

TEST_F(BackupTest, DownloadAnswersAndRefusals) {
  auto res = api_.Post("/api/backup", BackupBody(kAdminPassword));
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.Header("Content-Type"), "application/vnd.sqlite3");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  // A date of eight digits starting with 20 and a time of six, as in quorvane-20300102-030405.db.
  EXPECT_TRUE(std::regex_match(res.Header("Content-Disposition"),
                               std::regex(R"(attachment; filename="quorvane-20\d{6}-\d{6}\.db")")))
      << res.Header("Content-Disposition");
  // rfind from position 0 can match only at the start, so this asks whether the body begins with
  // the text that opens an SQLite file.
  EXPECT_EQ(res.body.rfind("SQLite format 3", 0), 0u);

  struct Case {
    std::string method, body;
    bool session;
    int status;
    std::string error;
  };
  // A wrong password answers 400, not the 401 of a missing session. The password isn't trimmed:
  // one extra space makes it wrong. The wrong passwords here stay below the five free failures, so
  // no case runs into 429.
  const Case cases[] = {
      {"POST", BackupBody(kAdminPassword), false, 401, "未登录"},
      {"GET", "", true, 405, "method not allowed"},
      {"POST", "", true, 400, "无效请求"},
      {"POST", R"({"password": 1})", true, 400, "无效请求"},
      {"POST", R"({"password": "x", "extra": 1})", true, 400, "无效请求"},
      {"POST", BackupBody(""), true, 400, "当前密码不正确"},
      {"POST", BackupBody(std::string(kAdminPassword) + " "), true, 400, "当前密码不正确"},
  };
  for (const auto& c : cases) {
    const HttpClient client = c.session ? api_ : panel_->client();
    auto r = client.Do(c.method, "/api/backup", c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body;
    EXPECT_EQ(r.Json().value("error", ""), c.error) << c.body;
  }
}

TEST_F(BackupTest, WrongPasswordsFallUnderTheLoginLimits) {
  // The account's five free failures, then it must wait: the password is no oracle.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(api_.Post("/api/backup", BackupBody("guess-" + std::to_string(i))).status, 400);
  }
  EXPECT_EQ(api_.Post("/api/backup", BackupBody("guess-5")).status, 429);
  // Three more failed logins under other names make the address's eight: it locks.
  for (int i = 0; i < 3; ++i) {
    const std::string body =
        nlohmann::json{{"username", "guess" + std::to_string(i)}, {"password", "x"}}.dump();
    EXPECT_EQ(panel_->client().Post("/api/login", body).status, 401);
  }
  // The password is right this time, so the refusal comes from the lock and not from the check.
  auto locked = api_.Post("/api/backup", BackupBody(kAdminPassword));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.Json().value("error", ""), "登录失败次数过多，请稍后再试");
  // Backups and logins share one count, so the lock shows on both routes.
  auto login = panel_->client().Post(
      "/api/login", nlohmann::json{{"username", "admin"}, {"password", kAdminPassword}}.dump());
  EXPECT_EQ(login.status, 429);
}

TEST(DailyBackups, StartMakesADueCopyAndKeepsTheNewestSeven) {
  TempDir tmp;
  const std::string data = tmp.File("data");
  const std::string dir = data + "/backups";
  fs::create_directories(dir);
  // The names say 2020 and the file times are set a month back, so by either measure none of these
  // copies is recent and a new one is due.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
  std::vector<std::string> olds;
  // Eight copies, 20200101 to 20200108. The new one makes nine, so keeping seven means that two
  // must go.
  for (int day = 1; day <= 8; ++day) {
    olds.push_back(dir + "/quorvane-202001" + (day < 10 ? "0" : "") + std::to_string(day) +
                   "-030000.db");
    ASSERT_TRUE(WriteFileText(olds.back(), "old"));
    fs::last_write_time(olds.back(), old);
  }
  // Not a backup by its name; the trimming has to leave it alone.
  ASSERT_TRUE(WriteFileText(dir + "/notes.txt", "kept"));

  PanelOptions options;
  options.data_dir = data;
  PanelProcess panel(options);
  std::vector<std::string> copies;
  // Up to 400 tries 50 ms apart, about 20 seconds, since the copy is made while the panel is
  // already running.
  for (int attempt = 0; attempt < 400; ++attempt) {
    copies.clear();
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().extension() == ".db") copies.push_back(e.path().string());
    }
    // The copy of this start is the only one not from 2020; it is written silently.
    std::sort(copies.begin(), copies.end());
    // Both halves are needed: seven files show that the trimming is done, and a last name outside
    // 2020 shows that the new copy is among them. The names hold the date from the year down, so
    // sorting them puts the newest last.
    if (copies.size() == 7 && copies.back().find("quorvane-2020") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::sort(copies.begin(), copies.end());
  ASSERT_EQ(copies.size(), 7u);
  // olds[2] is the copy of 20200103; those of the 1st and 2nd are gone.
  EXPECT_EQ(copies.front(), olds[2]);  // the two oldest went
  EXPECT_TRUE(fs::exists(dir + "/notes.txt"));
  // The copy holds the credentials, so only its owner may read it.
  EXPECT_EQ(FileMode(copies.back()), 0600u);
  SqliteFile newest(copies.back());
  EXPECT_EQ(newest.Scalar("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(newest.Scalar("SELECT username FROM users"), "admin");
}

TEST(Restore, GoodCopyReplacesTheDatabaseAndKeepsThePrevious) {
  TempDir tmp;
  std::string copy_path;
  std::string data;
  {
    // The panel ends with this block and takes its temporary directory along, so what is needed
    // later is saved to `tmp` first.
    PanelProcess panel;
    data = panel.data_dir();
    HttpClient api = panel.client().WithBearer(LoginToken(panel.client()));
    auto res = api.Post("/api/backup", BackupBody(kAdminPassword));
    ASSERT_EQ(res.status, 200);
    copy_path = SaveCopy(tmp, "copy.db", res.body);
    // A change after the copy: the restore undoes it.
    ASSERT_EQ(
        api.Put(
               "/api/account",
               nlohmann::json{{"username", "renamed"}, {"current_password", kAdminPassword}}.dump())
            .status,
        200);
    panel.Stop();
    // A panel whose tmp dir goes away must not take the data with it.
    fs::copy(data, tmp.File("data"), fs::copy_options::recursive);
    // From here on `data` means the copied directory, not the panel's own.
    data = tmp.File("data");
  }
  auto run = RunRestore(data, {"-restore", copy_path});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto kept = KeptDatabases(data);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(
      std::regex_match(kept[0], std::regex(R"(quorvane\.db\.before-restore-20\d{6}T\d{6}Z)")))
      << kept[0];
  // Compared in full, so the message must name the copy, the restored file and the kept one
  // exactly.
  EXPECT_EQ(run.out, "restored " + copy_path + " into " + data +
                         "/quorvane.db; the previous database is kept as " + data + "/" + kept[0] +
                         "\n");
  EXPECT_EQ(FileMode(data + "/quorvane.db"), 0600u);
  {
    // The kept database has the later rename, so it is the state just before the restore and not
    // another copy of the backup.
    SqliteFile before(data + "/" + kept[0]);
    EXPECT_EQ(before.Scalar("SELECT username FROM users"), "renamed");
  }
  PanelOptions options;
  options.data_dir = data;
  PanelProcess restarted(options);
  // Logging in under the old name shows that the rename was undone and that a panel can start on
  // the restored file.
  EXPECT_FALSE(LoginToken(restarted.client(), "admin", kAdminPassword).empty());
}

TEST(Restore, BadCopiesChangeNothingAndSayWhy) {
  TempDir tmp;
  std::string data, good;
  {
    PanelProcess panel;
    HttpClient api = panel.client().WithBearer(LoginToken(panel.client()));
    good = api.Post("/api/backup", BackupBody(kAdminPassword)).body;
    panel.Stop();
    fs::copy(panel.data_dir(), tmp.File("data"), fs::copy_options::recursive);
    data = tmp.File("data");
  }
  // Makes sure that half of the file is still more than 4096 bytes, so the "truncated" case is cut
  // well past the header.
  ASSERT_GT(good.size(), 8192u);
  {
    // Databases of another program: sound, but not this panel's.
    SqliteFile other(SaveCopy(tmp, "other.db", good));
    other.Exec("DROP TABLE mappings");
    SqliteFile columns(SaveCopy(tmp, "columns.db", good));
    columns.Exec("DROP TABLE sessions; CREATE TABLE sessions(token TEXT PRIMARY KEY, user TEXT)");
    SqliteFile types(SaveCopy(tmp, "types.db", good));
    types.Exec(
        "DROP TABLE kv; CREATE TABLE kv(key TEXT PRIMARY KEY, value BLOB NOT NULL, extra TEXT)");
    SqliteFile extra(SaveCopy(tmp, "extra.db", good));
    extra.Exec("ALTER TABLE tunnels ADD COLUMN owner TEXT");
    // SQLite takes an empty file for a new database, so this one is built from nothing, with the
    // right table names and the wrong columns.
    SqliteFile foreign(SaveCopy(tmp, "foreign.db", ""));
    for (const char* table :
         {"users", "kv", "domains", "tunnels", "mappings", "cache_settings", "sessions"}) {
      foreign.Exec(std::string("CREATE TABLE ") + table + "(id INTEGER PRIMARY KEY, name TEXT)");
    }
    // Right tables and columns, but a settings document the panel cannot read.
    SqliteFile settings(SaveCopy(tmp, "settings.db", good));
    settings.Exec("UPDATE kv SET value = 'not json' WHERE key = 'settings'");
  }
  struct Case {
    std::string name, path, reason;
  };
  // Each reason is looked for in stderr. The cases go from damaged files to sound ones that don't
  // fit: 50 bytes can't hold SQLite's 100-byte header, while 8192 letters are long enough but no
  // database. The unreadable settings pass the checks on tables and columns and fail only when the
  // panel tries to open the copy.
  const Case cases[] = {
      {"truncated", SaveCopy(tmp, "cut.db", good.substr(0, good.size() / 2)), "truncated"},
      {"cut inside the header", SaveCopy(tmp, "head.db", good.substr(0, 50)), "too short"},
      {"not a database", SaveCopy(tmp, "notes.txt", std::string(8192, 'x')), "not a database"},
      {"empty", SaveCopy(tmp, "empty.db", ""), "too short"},
      {"missing tables", tmp.File("other.db"), "table mappings is missing"},
      {"other columns", tmp.File("columns.db"), "table sessions has no column expires_at"},
      {"other column types", tmp.File("types.db"),
       "table kv: column value BLOB NOT NULL is not value TEXT NOT NULL"},
      {"an extra column", tmp.File("extra.db"),
       "table tunnels has a column owner that this panel does not know"},
      {"right table names only", tmp.File("foreign.db"), "has no column"},
      {"settings unreadable", tmp.File("settings.db"), "the panel cannot open it: settings"},
      {"no such file", tmp.File("absent.db"), "no file at"},
  };
  // Read once for all cases: none may change the file, so each is compared with the same bytes.
  const std::string db_before = ReadFileText(data + "/quorvane.db");
  for (const auto& c : cases) {
    auto run = RunRestore(data, {"-restore", c.path});
    EXPECT_EQ(run.status, 1) << c.name;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << c.name << ": " << run.err;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_EQ(ReadFileText(data + "/quorvane.db"), db_before) << c.name;
    // A refused restore must not set the current database aside either.
    EXPECT_EQ(KeptDatabases(data), std::vector<std::string>{}) << c.name;
  }
}

TEST(Restore, EachRestoreKeepsTheDatabaseItReplaced) {
  TempDir tmp;
  const StoppedPanel stopped = BackUpAndStop(tmp);
  // Each restore replaces a different database: marked so that the kept ones can be told apart.
  for (const char* mark : {"first", "second", "third"}) {
    // The temporary handle closes at the end of this statement, so the mark is in the file before
    // the restore starts.
    SqliteFile(stopped.data + "/quorvane.db")
        .Exec(std::string("UPDATE users SET username = '") + mark + "'");
    auto run = RunRestore(stopped.data, {"-restore", stopped.copy});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  // The kept names carry a time in whole seconds, and these restores may fall within the same one.
  // Three different marks prove that no kept database was overwritten by the next.
  std::set<std::string> marks;
  for (const auto& name : KeptDatabases(stopped.data)) {
    marks.insert(SqliteFile(stopped.data + "/" + name).Scalar("SELECT username FROM users"));
  }
  EXPECT_EQ(marks, (std::set<std::string>{"first", "second", "third"}));
  // The live database comes from the copy, which was taken before the marks were set.
  EXPECT_EQ(SqliteFile(stopped.data + "/quorvane.db").Scalar("SELECT username FROM users"),
            "admin");
}

TEST(Restore, ARunningPanelHoldsItsDataDirectory) {
  TempDir tmp;
  const StoppedPanel stopped = BackUpAndStop(tmp);
  PanelOptions options;
  options.data_dir = stopped.data;
  PanelProcess running(options);
  ASSERT_TRUE(running.Running()) << running.Stderr();
  // Read after the panel has started, so that changes made at its start aren't blamed on the
  // refused restore.
  const std::string db_before = ReadFileText(stopped.data + "/quorvane.db");

  auto run = RunRestore(stopped.data, {"-restore", stopped.copy});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(
      run.err.find("a panel is running on " + stopped.data + ": stop it before restoring a copy"),
      std::string::npos)
      << run.err;
  EXPECT_EQ(ReadFileText(stopped.data + "/quorvane.db"), db_before);
  EXPECT_EQ(KeptDatabases(stopped.data), std::vector<std::string>{});

  // A second panel on the same directory refuses to start.
  PanelOptions second_options = options;
  // This panel is expected to exit, so waiting for it to be ready would be waiting for something
  // that must not happen.
  second_options.wait_ready = false;
  PanelProcess second(second_options);
  // WaitExit returns an optional; an empty one isn't equal to 1, so a second panel that keeps
  // running fails here too.
  EXPECT_EQ(second.WaitExit(std::chrono::seconds(30)), 1);
  EXPECT_NE(second.Stderr().find("lock data directory: another panel is running on " +
                                 stopped.data + "; stop it first"),
            std::string::npos)
      << second.Stderr();
  // The first panel still answers after both refusals.
  EXPECT_EQ(running.client().Get("/api/health").status, 200);

  // Once the panel has stopped, the same restore goes through.
  running.Stop();
  // Same arguments as the refused run, so the running panel was the only obstacle and stopping it
  // gave the directory free.
  EXPECT_EQ(RunRestore(stopped.data, {"-restore", stopped.copy}).status, 0);
}

}  // namespace
}  // namespace qv::testing
