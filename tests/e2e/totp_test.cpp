// The second factor over real HTTP: enrolment, confirmation, logins with codes and
// recovery codes, replays, the throttle and turning it off. The panel reads its clock
// from a file the test writes (QUORV_TEST_CLOCK_FILE), so steps are crossed at will.
#include "auth/totp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <set>
#include <thread>

#include "support/http_client.h"
#include "support/panel_process.h"
#include "support/sqlite_file.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

// The start of a 30-second step, so that +15 s is safely inside it.
constexpr int64_t kClockStart = 56666667LL * 30;

std::string TotpLoginBody(const std::string& password, const std::string& totp = "") {
  nlohmann::json body{{"username", "admin"}, {"password", password}};
  if (!totp.empty()) body["totp"] = totp;
  return body.dump();
}

PanelOptions PanelWithClockFile(const std::string& path) {
  PanelOptions options;
  options.env["QUORV_TEST_CLOCK_FILE"] = path;
  return options;
}

class TotpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClock(kClockStart + 15);
    token_ = LoginToken(api_);
  }

  void SetClock(int64_t unix_seconds) {
    now_ = unix_seconds;
    ASSERT_TRUE(WriteFileText(clock_file_, std::to_string(unix_seconds)));
  }
  // The code of `secret` for the step `offset` steps from the panel's current one.
  std::string Code(const std::string& secret, int64_t offset = 0) const {
    const int64_t step = now_ / auth::kTotpStepSeconds + offset;
    return auth::TotpCode(*auth::Base32Decode(secret), step);
  }
  HttpClient Session() const { return api_.WithBearer(token_); }
  HttpResponse Login(const std::string& totp, const std::string& password = kAdminPassword) {
    return api_.Post("/api/login", TotpLoginBody(password, totp));
  }
  nlohmann::json Status() { return Session().Get("/api/account/totp").Json(); }

  std::string Enrol() {
    auto res = Session().Post("/api/account/totp/enroll", "{}");
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("secret", "");
  }
  // Enrols and confirms; the recovery codes.
  std::vector<std::string> TurnOn() {
    secret_ = Enrol();
    auto res =
        Session().Post("/api/account/totp/confirm", nlohmann::json{{"code", Code(secret_)}}.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json().value("recovery_codes", std::vector<std::string>{});
  }

  TempDir clock_dir_;
  const std::string clock_file_ = clock_dir_.File("now");
  int64_t now_ = 0;
  PanelProcess panel_{PanelWithClockFile(clock_file_)};
  HttpClient api_ = panel_.client();
  SqliteFile db_{panel_.db_path()};
  std::string token_;
  std::string secret_;
};

TEST_F(TotpTest, EnrolRestartAndConfirm) {
  EXPECT_EQ(Status(),
            (nlohmann::json{{"enabled", false}, {"pending", false}, {"recovery_codes_left", 0}}));
  auto first = Session().Post("/api/account/totp/enroll", "{}");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string old_secret = first.Json()["secret"];
  EXPECT_TRUE(std::regex_match(old_secret, std::regex("[A-Z2-7]{32}"))) << old_secret;
  EXPECT_EQ(first.Json()["uri"], "otpauth://totp/Quorvane:admin?secret=" + old_secret +
                                     "&issuer=Quorvane&algorithm=SHA1&digits=6&period=30");
  EXPECT_TRUE(first.Json()["qr_svg"].get<std::string>().starts_with("<svg "));
  EXPECT_EQ(Status()["pending"], true);
  // The overview counts only a confirmed second factor.
  EXPECT_EQ(Session().Get("/api/overview").Json()["second_factor"], false);
  // A pending enrolment does not guard logins yet.
  EXPECT_EQ(Login("").status, 200);

  // Enrolling again replaces the pending secret: the old one's code no longer confirms.
  const std::string secret = Enrol();
  ASSERT_NE(secret, old_secret);
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const Case refusals[] = {
      {nlohmann::json{{"code", Code(old_secret)}}.dump(), 400, "动态验证码错误"},
      {nlohmann::json{{"code", Code(secret, 2)}}.dump(), 400, "动态验证码错误"},
      {R"({"code":"12345a"})", 400, "动态验证码错误"},
      {R"({"code":123456})", 400, "无效请求"},
      {R"({"code":"123456","x":1})", 400, "无效请求"},
  };
  for (const auto& c : refusals) {
    auto res = Session().Post("/api/account/totp/confirm", c.body);
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  auto confirmed =
      Session().Post("/api/account/totp/confirm", nlohmann::json{{"code", Code(secret)}}.dump());
  ASSERT_EQ(confirmed.status, 200) << confirmed.body;
  EXPECT_EQ(confirmed.Json()["enabled"], true);
  EXPECT_EQ(Session().Get("/api/overview").Json()["second_factor"], true);
  const auto codes = confirmed.Json()["recovery_codes"].get<std::vector<std::string>>();
  ASSERT_EQ(codes.size(), 8u);
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), 8u);
  for (const auto& code : codes) {
    EXPECT_TRUE(std::regex_match(code, std::regex("[a-z2-7]{4}-[a-z2-7]{4}"))) << code;
  }
  // Only bcrypt hashes of the recovery codes are kept.
  for (const auto& row : db_.Rows("SELECT code_hash FROM totp_recovery_codes")) {
    EXPECT_TRUE(row[0].starts_with("$2b$10$")) << row[0];
  }
  EXPECT_EQ(Status(),
            (nlohmann::json{{"enabled", true}, {"pending", false}, {"recovery_codes_left", 8}}));
  for (const char* path : {"/api/account/totp/enroll", "/api/account/totp/confirm"}) {
    auto again = Session().Post(path, nlohmann::json{{"code", Code(secret)}}.dump());
    EXPECT_EQ(again.status, 409) << path;
  }
  EXPECT_EQ(api_.Get("/api/account/totp").status, 401);
  EXPECT_EQ(Session().Get("/api/account/totp/enroll").status, 405);
}

// The answer to a code of a step that was already used.
constexpr const char* kSpent = "该动态验证码已使用过，请等验证器显示下一个验证码后再试";

TEST_F(TotpTest, LoginNeedsAFreshCodeEachTime) {
  const auto recovery = TurnOn();
  ASSERT_EQ(recovery.size(), 8u);

  auto missing = Login("");
  EXPECT_EQ(missing.status, 401);
  EXPECT_EQ(missing.Json(), (nlohmann::json{{"error", "需要动态验证码"}, {"totp_required", true}}));
  EXPECT_FALSE(missing.HasHeader("Set-Cookie"));
  // The step the confirmation used is spent, and the answer says so.
  EXPECT_EQ(Login(Code(secret_)).ErrorText(), kSpent);

  SetClock(now_ + 30);
  struct Attempt {
    std::string totp, password;
    int status;
    std::string error;
  };
  const std::string current = Code(secret_);
  const std::string next = Code(secret_, 1);
  const Attempt attempts[] = {
      {current, "wrong-password", 401, "用户名或密码错误"},
      {Code(secret_, 2), kAdminPassword, 401, "动态验证码错误"},
      {"000000x", kAdminPassword, 401, "动态验证码错误"},
      {current, kAdminPassword, 200, ""},
      {current, kAdminPassword, 401, kSpent},  // replay
      {next, kAdminPassword, 200, ""},         // one step ahead is allowed
      {current, kAdminPassword, 401, kSpent},  // older than the last one used
      {recovery[0], kAdminPassword, 200, ""},
      {recovery[0], kAdminPassword, 401, "动态验证码错误"},
  };
  for (const auto& a : attempts) {
    auto res = Login(a.totp, a.password);
    EXPECT_EQ(res.status, a.status) << a.totp;
    EXPECT_EQ(res.ErrorText(), a.error) << a.totp;
    EXPECT_EQ(res.HasHeader("Set-Cookie"), a.status == 200) << a.totp;
  }
  // A recovery code may be typed in capitals, without its dash.
  std::string typed = recovery[1].substr(0, 4) + recovery[1].substr(5);
  for (char& c : typed) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(Login(" " + typed + " ").status, 200);
  EXPECT_EQ(Status()["recovery_codes_left"], 6);
}

TEST_F(TotpTest, ACodeTakenWhileTheClockRanAheadDoesNotBlockLaterCodes) {
  TurnOn();
  const int64_t start = now_;
  // The clock jumps a year ahead and a code of that time is used.
  SetClock(start + 365LL * 24 * 3600);
  const std::string ahead = Code(secret_);
  ASSERT_EQ(Login(ahead).status, 200);
  // Back to the right time: the code of the future is refused, today's are accepted once.
  SetClock(start + 30);
  struct Attempt {
    std::string totp;
    int status;
  };
  const Attempt attempts[] = {
      {ahead, 401},
      {Code(secret_), 200},
      {Code(secret_), 401},  // replay
      {Code(secret_, 1), 200},
      {Code(secret_, -1), 401},  // older than the last one used
  };
  for (const auto& a : attempts) {
    auto res = Login(a.totp);
    EXPECT_EQ(res.status, a.status) << a.totp << " " << res.body;
  }
  EXPECT_EQ(db_.Scalar("SELECT last_step FROM totp_secrets"),
            std::to_string(now_ / auth::kTotpStepSeconds + 1));
}

TEST_F(TotpTest, ParallelUsesOfOneCodeLetOneThrough) {
  const auto recovery = TurnOn();
  SetClock(now_ + 30);
  for (const std::string& code : {Code(secret_), recovery[0]}) {
    std::atomic<int> passed{0}, refused{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        int status = Login(code).status;
        (status == 200 ? passed : refused)++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(passed.load(), 1) << code;
    EXPECT_EQ(refused.load(), 3) << code;
  }
}

TEST_F(TotpTest, ParallelWrongCodesMeetTheThrottle) {
  TurnOn();
  SetClock(now_ + 30);
  std::atomic<int> wrong{0}, locked{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      auto res = Login(i % 2 == 0 ? "111111" : "abcd-efgh");
      if (res.status == 401) {
        wrong++;
      } else if (res.status == 429) {
        locked++;
      } else {
        other++;
      }
    });
  }
  for (auto& t : threads) t.join();
  // The account's five free failures at most; the rest are refused unchecked.
  EXPECT_LE(wrong.load(), 5);
  EXPECT_EQ(wrong.load() + locked.load(), 16);
  EXPECT_EQ(other.load(), 0);
}

TEST_F(TotpTest, TurningOffNeedsPasswordAndCode) {
  EXPECT_EQ(Session()
                .Post("/api/account/totp/disable",
                      nlohmann::json{{"password", kAdminPassword}, {"code", "123456"}}.dump())
                .status,
            409);
  const auto recovery = TurnOn();
  SetClock(now_ + 30);
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  };
  const Case refusals[] = {
      {{{"password", "wrong-password"}, {"code", Code(secret_)}}, 400, "当前密码不正确"},
      {{{"password", kAdminPassword}, {"code", "999999"}}, 400, "动态验证码错误"},
      {{{"password", kAdminPassword}, {"code", ""}}, 400, "动态验证码错误"},
      {{{"password", kAdminPassword}, {"code", 123456}}, 400, "无效请求"},
  };
  for (const auto& c : refusals) {
    auto res = Session().Post("/api/account/totp/disable", c.body.dump());
    EXPECT_EQ(res.status, c.status) << c.body;
    EXPECT_EQ(res.ErrorText(), c.error) << c.body;
  }
  EXPECT_EQ(Status()["enabled"], true);
  auto off =
      Session().Post("/api/account/totp/disable",
                     nlohmann::json{{"password", kAdminPassword}, {"code", recovery[3]}}.dump());
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.Json(), (nlohmann::json{{"enabled", false}}));
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM totp_secrets"), "0");
  EXPECT_EQ(db_.Scalar("SELECT COUNT(*) FROM totp_recovery_codes"), "0");
  EXPECT_EQ(Login("").status, 200);
}

}  // namespace
}  // namespace qv::testing
