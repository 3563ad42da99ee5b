// A fake Cloudflare with one account and one user token, and clients that
// talk to it over HTTP.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "cf/client.h"
#include "fakes/fake_cloudflare.h"

namespace qv::cf {

#define ASSERT_OK(expr)                                               \
  do {                                                                \
    const auto& qv_result_ = (expr);                                  \
    ASSERT_TRUE(qv_result_.has_value()) << qv_result_.error().text(); \
  } while (0)

#define EXPECT_FAILS_WITH(expr, message)                               \
  do {                                                                 \
    const auto& qv_result_ = (expr);                                   \
    ASSERT_FALSE(qv_result_.has_value()) << "expected: " << (message); \
    EXPECT_EQ(qv_result_.error().text(), (message));                   \
  } while (0)

class CloudflareTest : public ::testing::Test {
 protected:
  static constexpr const char* kToken = "user-token-1";
  static constexpr const char* kAccount = "01a7362d577a6c3019a474fd6f485823";

  CloudflareTest() {
    fake_.AddAccount(kAccount, "Demo Account");
    fake_.AddToken(kToken);
    // Clients read the API base when they are made.
    setenv("QUORV_CF_API_BASE", fake_.base_url().c_str(), 1);
  }

  Client NewClient(const std::string& account_id = kAccount) { return Client(kToken, account_id); }

  fake::FakeCloudflare fake_;
};

}  // namespace qv::cf
