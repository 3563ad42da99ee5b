// Start-up of the real executable: configuration, fatal lines and exit statuses, the
// log format, the session secret and the operator account across restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "core/random.h"
#include "core/timestamp.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

using namespace std::chrono_literals;

// The lines of a process's stderr that carry a message containing `text`.
bool Logged(const PanelProcess& p, const std::string& text) {
  // LogMessages gives each line without its log prefix, which is why tests can compare a whole
  // line for equality. The match here is on a substring, and one matching line is enough.
  auto lines = p.LogMessages();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// For panels that are meant to exit, or whose readiness is itself under test. The options are
// taken by value, so a caller's own copy keeps its setting.
PanelOptions NotWaiting(PanelOptions o = {}) {
  o.wait_ready = false;
  return o;
}

TEST(Startup, ServesWithTheBannerLinesInOrderAndNeverLogsThePassword) {
  PanelProcess panel;
  ASSERT_TRUE(panel.Running());
  const std::string stderr_text = panel.Stderr();
  std::istringstream in(stderr_text);
  // Every line of the captured text is checked, so a single print that bypasses the logger fails
  // the test.
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(HasLogPrefix(line)) << line;
  }
  auto lines = panel.LogMessages();
  // Must be an ASSERT: the fixed indexes below would run past the end of a shorter list. Further
  // lines after these four are allowed.
  ASSERT_GE(lines.size(), 4u) << stderr_text;
  EXPECT_EQ(lines[0], "Quorvane — 云端隧道一站式面板");
  EXPECT_NE(lines[1].find("\"admin\""), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2], "Quorvane listening on http://127.0.0.1:" + std::to_string(panel.port()));
  EXPECT_EQ(lines[3], "data dir: " + panel.data_dir());
  EXPECT_EQ(stderr_text.find(kAdminPassword), std::string::npos);

  auto health = panel.client().Get("/api/health");
  EXPECT_EQ(health.status, 200);
  // Compared byte for byte, so key order, the version number and the final newline all count.
  EXPECT_EQ(health.body, "{\"name\":\"Quorvane\",\"ok\":true,\"version\":\"3.1.0\"}\n");
}

TEST(Startup, CommandLineEndsEarly) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string stderr_has;
  };
  const Case cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"-help"}, 0, "-listen string"},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
  };
  for (const auto& c : cases) {
    PanelOptions o = NotWaiting();
    // Without the default flags, the case's own arguments are not mixed with any from the harness.
    o.default_flags = false;
    o.args = c.args;
    PanelProcess panel(o);
    EXPECT_EQ(panel.WaitExit(), c.status) << c.args[0];
    EXPECT_NE(panel.Stderr().find(c.stderr_has), std::string::npos) << panel.Stderr();
    // WaitExit has already returned, so the process can no longer create the directory after this
    // check.
    EXPECT_FALSE(std::filesystem::exists(panel.data_dir())) << "no store for " << c.args[0];
  }
}

TEST(Startup, FatalLinesEndWithStatusOne) {
  struct Case {
    std::string name;
    // Runs before the panel is started; it may change the options and prepare files in the case's
    // own directory.
    std::function<void(PanelOptions&, const TempDir&)> arrange;
    std::string line_start;
  };
  const Case cases[] = {
      {"data directory is a file",
       [](PanelOptions& o, const TempDir& t) {
         // A regular file stands where a directory is needed, which fails whatever the user's
         // permissions are.
         WriteFileText(t.File("plain-file"), "x");
         o.data_dir = t.File("plain-file");
       },
       "open store: "},
      {"settings document damaged",
       [](PanelOptions& o, const TempDir& t) {
         o.data_dir = t.File("damaged");
         { PanelProcess first(PanelOptions{.data_dir = o.data_dir}); }
         // The first panel is gone by now, so the edit hits a store made by a real start. The next
         // start then finds a settings row that is not JSON.
         SqliteFile(o.data_dir + "/quorvane.db")
             .Exec("UPDATE kv SET value = 'not json' WHERE key = 'settings'");
       },
       "settings: "},
      {"password over 72 bytes",
       [](PanelOptions& o, const TempDir&) { o.admin_password = std::string(73, 'p'); }, "hash: "},
      {"no account and no password", [](PanelOptions& o, const TempDir&) { o.admin_password = ""; },
       "ensure admin: "},
  };
  for (const auto& c : cases) {
    // Declared before the panel, so it is destroyed after it and the directory outlives the
    // process using it.
    TempDir arena;
    PanelOptions o = NotWaiting();
    c.arrange(o, arena);
    PanelProcess panel(o);
    EXPECT_EQ(panel.WaitExit(), 1) << c.name << "\n" << panel.Stderr();
    auto lines = panel.LogMessages();
    ASSERT_FALSE(lines.empty()) << c.name;
    // With position 0, rfind can match only at index 0, making this a starts-with test. Only the
    // last line is judged, as banner lines may come before the fatal one.
    EXPECT_EQ(lines.back().rfind(c.line_start, 0), 0u) << c.name << ": " << lines.back();
    EXPECT_TRUE(HasLogPrefix(panel.Stderr())) << panel.Stderr();
    EXPECT_FALSE(Logged(panel, "listening")) << c.name;
    // Searching for an empty string finds it at index 0, so the case without a password would fail
    // the check below.
    if (!o.admin_password.empty()) {
      EXPECT_EQ(panel.Stderr().find(o.admin_password), std::string::npos) << c.name;
    }
  }
}

TEST(Startup, WithoutPasswordNoAccountIsMadeAndTheOperatorIsToldHow) {
  PanelOptions o = NotWaiting();
  o.admin_password = "";
  PanelProcess panel(o);
  EXPECT_EQ(panel.WaitExit(), 1);
  EXPECT_TRUE(Logged(panel, "-admin-password")) << panel.Stderr();
  EXPECT_TRUE(Logged(panel, "QUORV_ADMIN_PASSWORD")) << panel.Stderr();
  // The query needs the users table, so this start has to create the schema before it gives up for
  // want of a password.
  EXPECT_EQ(SqliteFile(panel.db_path()).Scalar("SELECT COUNT(*) FROM users"), "0");
}

TEST(Startup, BindFailureComesAfterTheBannerAndListeningLines) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // sin_port stays 0 from the initializer, so the kernel picks a free port at bind and getsockname
  // reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The port is stored in network byte order: 8080 is the bytes 1F 90, which a little-endian
  // machine would read as 36895 without ntohs.
  const uint16_t taken = ntohs(addr.sin_port);

  PanelOptions o = NotWaiting();
  o.port = taken;
  PanelProcess panel(o);
  // The socket stays open until the panel has exited; closing it sooner could free the port in
  // time for the panel to bind it.
  EXPECT_EQ(panel.WaitExit(), 1) << panel.Stderr();
  ::close(fd);
  auto lines = panel.LogMessages();
  const std::string address = "127.0.0.1:" + std::to_string(taken);
  // Exactly five lines: the usual four, then the error. The listening line is logged before the
  // bind, so seeing it does not prove that the port is held.
  ASSERT_EQ(lines.size(), 5u) << panel.Stderr();
  EXPECT_EQ(lines[0], "Quorvane — 云端隧道一站式面板");
  EXPECT_NE(lines[1].find("admin"), std::string::npos);
  EXPECT_EQ(lines[2], "Quorvane listening on http://" + address);
  EXPECT_EQ(lines[3], "data dir: " + panel.data_dir());
  EXPECT_EQ(lines[4], "listen tcp " + address + ": bind: address already in use");
}

// Tests run side by side, so a port picked as free can be taken by another test's panel
// first; that panel's answers must not pass for this one being ready.
TEST(Startup, APanelWhosePortAnotherPanelAnswersOnIsNeverReady) {
  PanelProcess first;
  PanelOptions o = NotWaiting();
  o.port = first.port();
  PanelProcess second(o);
  EXPECT_FALSE(second.WaitReady(std::chrono::seconds(20)));
  EXPECT_EQ(second.WaitExit(), 1) << second.Stderr();
  // The failed start must leave the panel that owns the port still serving.
  EXPECT_TRUE(first.WaitReady());
}

TEST(Startup, EnvironmentAndOptionsChooseAddressAndDataDirectory) {
  TempDir env_dir;
  // The variable names the address; the option beats the variable for the data.
  const uint16_t port = FreePort();
  PanelOptions o;
  o.default_flags = false;
  // The process learns its address from QUORV_LISTEN; this field has to hold the same port so the
  // harness talks to the right one.
  o.port = port;
  o.env = {{"QUORV_LISTEN", "127.0.0.1:" + std::to_string(port)},
           {"QUORV_DATA", env_dir.File("from-env")}};
  o.args = {"-data", "rel/./from-option"};
  PanelProcess panel(o);
  ASSERT_TRUE(panel.Running()) << panel.Stderr();
  // A relative option is resolved against the panel's working directory and normalised:
  // "rel/./from-option" loses its "./" and becomes "<dir>/rel/from-option".
  const std::string absolute = panel.dir() + "/rel/from-option";
  EXPECT_TRUE(Logged(panel, "data dir: " + absolute)) << panel.Stderr();
  EXPECT_TRUE(std::filesystem::exists(absolute + "/quorvane.db"));
  // The overridden directory must not even be created.
  EXPECT_FALSE(std::filesystem::exists(env_dir.File("from-env")));
}

TEST(Startup, EmptyListenVariableMeansTheBuiltInAddress) {
  PanelOptions o = NotWaiting();
  o.default_flags = false;
  // Set but empty, which is a different case from a variable that is absent.
  o.env = {{"QUORV_LISTEN", ""}};
  o.args = {"-data", "d"};
  PanelProcess panel(o);
  // Whether or not that port is free here, the line comes before the bind.
  EXPECT_TRUE(panel.WaitForStderr("Quorvane listening on http://127.0.0.1:8787\n"))
      << panel.Stderr();
}

TEST(Startup, RestartKeepsTheSecretAndTheAccount) {
  TempDir shared;
  const std::string data = shared.File("data");
  std::string secret;
  {
    PanelProcess first(PanelOptions{.data_dir = data});
    // The whole settings document is kept, so the comparison after the restart also catches a
    // change to any other setting.
    secret = SqliteFile(first.db_path()).Scalar("SELECT value FROM kv WHERE key = 'settings'");
  }
  EXPECT_NE(secret.find("\"session_secret\":\""), std::string::npos) << secret;
  // This password differs from the one the account was made with. It must be ignored: below, it
  // gets 401 while the original still logs in.
  PanelProcess second(PanelOptions{.admin_password = "a-changed-password", .data_dir = data});
  ASSERT_TRUE(second.Running());
  SqliteFile db(second.db_path());
  EXPECT_EQ(db.Scalar("SELECT value FROM kv WHERE key = 'settings'"), secret);
  EXPECT_EQ(db.Scalar("SELECT COUNT(*) FROM users"), "1");
  auto client = second.client();
  EXPECT_EQ(
      client.Post("/api/login", R"({"username":"admin","password":"a-changed-password"})").status,
      401);
  EXPECT_FALSE(LoginToken(client).empty());

  // Later starts need no password at all once the account exists.
  second.Stop();
  // The same empty password ends the start with status 1 when the store holds no account.
  PanelProcess third(PanelOptions{.admin_password = "", .data_dir = data});
  EXPECT_TRUE(third.Running()) << third.Stderr();
}

TEST(Startup, AnAccountWithAnotherNameIsKept) {
  TempDir shared;
  const std::string data = shared.File("data");
  { PanelProcess first(PanelOptions{.data_dir = data}); }
  SqliteFile(data + "/quorvane.db").Exec("UPDATE users SET username = 'root'");
  PanelProcess second(PanelOptions{.data_dir = data});
  // Comparing the rows themselves catches both an added "admin" and a "root" renamed back, which a
  // count alone would not.
  EXPECT_EQ(SqliteFile(second.db_path()).Rows("SELECT username FROM users"),
            (std::vector<std::vector<std::string>>{{"root"}}));
  // Logging in as root with the default password shows that the stored password was left alone
  // too.
  EXPECT_FALSE(LoginToken(second.client(), "root").empty());
}

TEST(Startup, ExpiredSessionsAreRemovedAndLiveOnesStillWork) {
  TempDir shared;
  const std::string data = shared.File("data");
  { PanelProcess first(PanelOptions{.data_dir = data}); }
  const std::string live = "live-token-made-before-the-restart";
  const std::string dead = "dead-token-made-before-the-restart";
  // Sessions are stored under the SHA-256 of their token, so the raw token goes only into the
  // requests below. The INSERT names no columns, so its values must follow the table's order. If
  // it is 12:00:00 now, the live session ends at 13:00:00 and the dead one ended at 11:59:59.
  SqliteFile(data + "/quorvane.db")
      .Exec("INSERT INTO sessions VALUES ('" + Sha256Hex(live) + "', 1, 'admin', '" +
            FormatTimestamp(NowSeconds() + std::chrono::hours(1)) + "'), ('" + Sha256Hex(dead) +
            "', 1, 'admin', '" + FormatTimestamp(NowSeconds() - std::chrono::seconds(1)) + "')");
  PanelProcess second(PanelOptions{.data_dir = data});
  SqliteFile db(second.db_path());
  // Read before any request or login through this panel, so the expired row must have been removed
  // by the start itself.
  EXPECT_EQ(db.Rows("SELECT token FROM sessions"),
            (std::vector<std::vector<std::string>>{{Sha256Hex(live)}}));
  EXPECT_EQ(second.client().WithBearer(live).Get("/api/me").status, 200);
  EXPECT_EQ(second.client().WithBearer(dead).Get("/api/me").status, 401);
}

}  // namespace
}  // namespace qv::testing
