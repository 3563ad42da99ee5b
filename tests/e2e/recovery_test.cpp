// Password recovery with `quorvane -reset-admin-password`, run as a second process beside
// a panel that serves the same data directory.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <thread>

#include "auth/totp.h"
#include "core/timestamp.h"
#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

// Runs the password reset as a short-lived second process on the data directory of a live panel,
// then checks the result through that panel's login API and by reading its SQLite file. RunReset
// collects the exit status and both output streams in this struct, and RecoveryTest supplies the
// panel, a client and a database connection. The panel is not restarted, so whatever the reset
// does has to reach it through the shared database.
struct MaintenanceRun {
  int status;
  std::string out, err;
};

// Runs the executable once on `data_dir` with `args` and waits for it to end.
MaintenanceRun RunReset(const std::string& data_dir, std::vector<std::string> args,
                        const std::string& env_password = "") {
  // This process must end by itself and never becomes ready to serve, so waiting for readiness is
  // off. Default flags are off too, leaving the data directory and the given arguments as its
  // options.
  PanelOptions options;
  options.default_flags = false;
  options.args = {"-data", data_dir};
  options.args.insert(options.args.end(), args.begin(), args.end());
  options.admin_password = env_password;
  options.wait_ready = false;
  PanelProcess run(options);
  // A process still running after 30 seconds fails the test and yields status -1, which matches
  // neither the 0 nor the 1 that callers expect.
  auto status = run.WaitExit(std::chrono::seconds(30));
  EXPECT_TRUE(status.has_value()) << "still running: " << run.Stderr();
  return {status.value_or(-1), ReadFileText(run.dir() + "/stdout.log"), run.Stderr()};
}

std::string ResetLoginBody(const std::string& username, const std::string& password) {
  return nlohmann::json{{"username", username}, {"password", password}}.dump();
}

class RecoveryTest : public ::testing::Test {
 protected:
  int LoginStatus(const std::string& username, const std::string& password) {
    return api_.Post("/api/login", ResetLoginBody(username, password)).status;
  }

  // Declared first because the client and the database connection below are initialized from it.
  // Members are destroyed in reverse order, so it also outlives them.
  PanelProcess panel_;
  HttpClient api_ = panel_.client();
  SqliteFile db_{panel_.db_path()};
};

// The reset must succeed while another connection holds the write lock, end the old session,
// reject the old password and turn the must-change flag back on.
TEST_F(RecoveryTest, ResetWhilePanelRunsEndsSessionsAndRequiresChange) {
  const std::string token = LoginToken(api_);
  // The account changed its password once, so must-change is off before the reset.
  auto changed = api_.WithBearer(token).Put(
      "/api/account",
      nlohmann::json{{"current_password", kAdminPassword}, {"new_password", "second-pass"}}.dump());
  ASSERT_EQ(changed.status, 200) << changed.body;

  // Another process holds the write lock for a moment: the reset waits for it.
  SqliteFile holder(panel_.db_path());
  // BEGIN IMMEDIATE takes SQLite's write lock at once, not at the first write. The update leaves
  // the values as they are.
  holder.Exec("BEGIN IMMEDIATE; UPDATE kv SET key = key;");
  // The commit has to come from another thread, since RunReset blocks this one until the second
  // process ends.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    holder.Exec("COMMIT");
  });
  auto run = RunReset(panel_.data_dir(), {"-reset-admin-password=recovered-1"});
  // Joined before any assertion that could leave the test early: destroying a thread that is still
  // joinable terminates the program.
  release.join();

  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "password of account \"admin\" reset: its sessions have ended and it must be "
            "changed at the next login\n");
  EXPECT_EQ(run.out.find("recovered-1"), std::string::npos);
  // The token was issued before the reset and the panel has been running all along, so it must
  // notice that another process removed the session.
  EXPECT_EQ(api_.WithBearer(token).Get("/api/me").status, 401);
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM sessions"), "0");
  EXPECT_EQ(LoginStatus("admin", "second-pass"), 401);
  auto login = api_.Post("/api/login", ResetLoginBody("admin", "recovered-1"));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(login.Json()["user"]["must_change_password"], true);
}

// Enrolls and confirms a second factor, resets, and then logs in with the new password alone.
TEST_F(RecoveryTest, ResetTurnsOffTheSecondFactor) {
  auto session = api_.WithBearer(LoginToken(api_));
  auto enrolled = session.Post("/api/account/totp/enroll", "{}");
  ASSERT_EQ(enrolled.status, 200) << enrolled.body;
  // The panel runs on the real clock here; a code of the current step passes even if
  // the step turns before it is checked.
  const std::string key = *auth::Base32Decode(enrolled.Json()["secret"].get<std::string>());
  const std::string code = auth::TotpCode(key, auth::TotpStep(NowSeconds()));
  auto confirmed = session.Post("/api/account/totp/confirm", nlohmann::json{{"code", code}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  // The correct password is now refused without a code. This proves that the factor was on, so the
  // later 200 is the work of the reset.
  ASSERT_EQ(api_.Post("/api/login", ResetLoginBody("admin", kAdminPassword)).status, 401);

  auto run = RunReset(panel_.data_dir(), {"-reset-admin-password=recovered-2"});
  EXPECT_EQ(run.status, 0) << run.err;
  auto login = api_.Post("/api/login", ResetLoginBody("admin", "recovered-2"));
  EXPECT_EQ(login.status, 200) << login.body;
  // The recovery codes must go with the secret, so nothing of the old enrollment is left behind.
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM totp_secrets"), "0");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM totp_recovery_codes"), "0");
}

TEST_F(RecoveryTest, PasswordSourcesAndAccountChoice) {
  // The account is renamed so that -user has something to pick.
  const std::string token = LoginToken(api_);
  ASSERT_EQ(
      api_.WithBearer(token)
          .Put("/api/account",
               nlohmann::json{{"username", "ops"}, {"current_password", kAdminPassword}}.dump())
          .status,
      200);
  struct Case {
    std::vector<std::string> args;
    std::string env_password, expected_password;
  };
  // A value attached with "=" wins over the environment and may begin with a dash. Without "=", a
  // following argument is taken as the password; when the flag comes last, the password comes from
  // the environment or from -admin-password.
  const Case cases[] = {
      {{"-user", "ops", "-reset-admin-password"}, "from-environment", "from-environment"},
      {{"-reset-admin-password", "next-argument", "-user=ops"}, "", "next-argument"},
      {{"--reset-admin-password=-dash-first", "-user", "ops"}, "ignored-env", "-dash-first"},
      {{"-admin-password", "from-option", "-user", "ops", "-reset-admin-password"},
       "",
       "from-option"},
  };
  // The runs share one account and each replaces the previous password, so every login shows that
  // this run took effect.
  for (const auto& c : cases) {
    auto run = RunReset(panel_.data_dir(), c.args, c.env_password);
    EXPECT_EQ(run.status, 0) << c.expected_password << ": " << run.err;
    EXPECT_EQ(LoginStatus("ops", c.expected_password), 200) << c.expected_password;
  }
}

// Each refusal must exit with 1, give its reason on stderr, print nothing on stdout and leave the
// account as it was.
TEST_F(RecoveryTest, RefusalsChangeNothing) {
  const std::string token = LoginToken(api_);
  const std::string hash_before = db_.Scalar("SELECT password_hash FROM users");
  TempDir elsewhere;
  struct Case {
    std::string data_dir;
    std::vector<std::string> args;
    std::string env_password, reason;
  };
  // The lengths sit just outside the limits: "short" has 5 bytes where 6 are needed, and 73 is one
  // more than 72. In the third case "-user" follows the bare flag and is read as an option, not as
  // the password.
  const Case cases[] = {
      {panel_.data_dir(), {"-reset-admin-password"}, "", "no password given"},
      {panel_.data_dir(), {"-reset-admin-password=short"}, "", "at least 6 bytes"},
      {panel_.data_dir(),
       {"-reset-admin-password", "-user", "nobody"},
       "long-enough",
       "no account named \"nobody\""},
      {panel_.data_dir(), {"-reset-admin-password=" + std::string(73, 'x')}, "", "72"},
      {elsewhere.File("missing"), {"-reset-admin-password=long-enough"}, "", "no database at"},
  };
  for (const auto& c : cases) {
    auto run = RunReset(c.data_dir, c.args, c.env_password);
    EXPECT_EQ(run.status, 1) << c.reason;
    EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
  }
  // A wrong data directory must be reported, not created with an empty database in it.
  EXPECT_FALSE(std::filesystem::exists(elsewhere.File("missing")));
  EXPECT_EQ(db_.Scalar("SELECT password_hash FROM users"), hash_before);
  // A reset ends sessions, so a token that still works shows that none of the refused runs got
  // that far.
  EXPECT_EQ(api_.WithBearer(token).Get("/api/me").status, 200);
}

}  // namespace
}  // namespace qv::testing
