// Password and code guesses through the real server: the tunnel's visitors are limited by
// the address Cloudflare reports and never lock the operator out at the machine, guesses
// from many addresses are slowed per account, and every place that checks a password is
// limited and logged.
#include <gtest/gtest.h>

#include <thread>

#include "store/store.h"
#include "support/panel_process.h"

namespace qv::testing {
namespace {

constexpr char kRemoteHost[] = "panel.example.com";

std::string GuessBody(const std::string& user, const std::string& password) {
  return nlohmann::json{{"username", user}, {"password", password}}.dump();
}

class GuessingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    panel_ = std::make_unique<PanelProcess>();
    auto store = store::Store::Open(panel_->data_dir());
    ASSERT_TRUE(store.has_value());
    auto saved = (*store)->UpdateSettings([](store::Settings& s) {
      s.remote_panel_enabled = true;
      s.remote_panel_hostname = kRemoteHost;
      return Status{};
    });
    ASSERT_TRUE(saved.has_value());
  }

  // A login as the connector forwards it from a visitor at `address`.
  HttpResponse TunnelLogin(const std::string& address, const std::string& user,
                           const std::string& password) {
    return panel_->client().Post("/api/login", GuessBody(user, password),
                                 {{"Host", kRemoteHost}, {"CF-Connecting-IP", address}});
  }

  std::unique_ptr<PanelProcess> panel_;
};

TEST_F(GuessingTest, ATunnelVisitorIsLockedByItsOwnAddressNotTheOperator) {
  // Eight failures under eight names: the visitor's address locks before any account
  // would slow down.
  for (int i = 0; i < 8; ++i) {
    ASSERT_EQ(TunnelLogin("203.0.113.5", "user" + std::to_string(i), "wrong").status, 401) << i;
  }
  EXPECT_EQ(TunnelLogin("203.0.113.5", "admin", kAdminPassword).status, 429);
  EXPECT_EQ(TunnelLogin("203.0.113.6", "admin", kAdminPassword).status, 200);
  EXPECT_FALSE(LoginToken(panel_->client()).empty());
  EXPECT_TRUE(panel_->WaitForStderr(
      "authentication locked from 203.0.113.5 for \"user7\" (8 failures from this address"));
}

TEST_F(GuessingTest, GuessesFromRotatingAddressesAreSlowedPerAccount) {
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    const int status = TunnelLogin("198.51.100." + std::to_string(i), "admin", "wrong").status;
    ASSERT_TRUE(status == 401 || status == 429) << status;
    refused += status == 429;
  }
  // Five free failures, then one try per growing wait: the 30 tries took a few seconds at
  // most, so most were refused unchecked.
  EXPECT_GE(refused, 20);
  // The local operator's account is counted apart.
  EXPECT_FALSE(LoginToken(panel_->client()).empty());
  EXPECT_TRUE(panel_->WaitForStderr("authentication slowed from 198.51.100.4 for \"admin\""));
}

TEST_F(GuessingTest, EveryPasswordCheckIsLimitedAndLogged) {
  const HttpClient session = panel_->client().WithBearer(LoginToken(panel_->client()));
  const std::string change = nlohmann::json{{"current_password", "wrong"}}.dump();
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    const int status = session.Put("/api/account", change).status;
    ASSERT_TRUE(status == 400 || status == 429) << status;
    refused += status == 429;
  }
  EXPECT_GE(refused, 4);
  EXPECT_TRUE(panel_->WaitForStderr(
      "authentication failed from 127.0.0.1 for \"admin\" (account change: wrong password)"));
  // A name cannot forge a log line or a field of one.
  panel_->client().Post("/api/login", GuessBody("x\" from 6.6.6.6 (\nforged", "wrong"));
  EXPECT_TRUE(panel_->WaitForStderr(
      "authentication failed from 127.0.0.1 for \"x\\\" from 6.6.6.6 (\\x0aforged\" (login: "
      "wrong password)"));
}

}  // namespace
}  // namespace qv::testing
