// Token verification, the account list and the choice of an account id.
#include "cf_fixture.h"

namespace qv::cf {
namespace {

using fake::Fault;

// The header is read back from the fake to show what was really sent. An account id of blanks
// alone ends up empty, which is the same as giving none.
TEST_F(CloudflareTest, TokenAndAccountIdAreTrimmed) {
  Client client(" \tuser-token-1\n", "  ");
  EXPECT_EQ(client.AccountID(), "");
  ASSERT_OK(client.VerifyToken());
  EXPECT_EQ(fake_.Requests().at(0).headers.at("authorization"), "Bearer user-token-1");

  Client with_account("user-token-1", " acc-7 \n");
  EXPECT_EQ(with_account.AccountID(), "acc-7");
}

// When the user path accepts the token, that settles it: a single request, with no account looked
// up.
TEST_F(CloudflareTest, VerifyTokenAsksTheUserPath) {
  auto status = NewClient().VerifyToken();
  ASSERT_OK(status);
  EXPECT_EQ(status->status, "active");
  EXPECT_FALSE(status->id.empty());
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].target, "/client/v4/user/tokens/verify");
}

// The user path does not know a token owned by an account, so the client asks again under the
// account it was given. Having that id, it does not list the accounts.
TEST_F(CloudflareTest, AccountOwnedTokenIsVerifiedUnderItsGivenAccount) {
  fake_.AddAccountToken("account-token", kAccount);
  auto status = Client("account-token", kAccount).VerifyToken();
  ASSERT_OK(status);
  EXPECT_EQ(fake_.RequestCount("GET", "/user/tokens/verify"), 1);
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts"), 0);
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts/01a7362d577a6c3019a474fd6f485823/tokens/verify"),
            1);
}

// Without an id, the fallback first lists the accounts and then verifies under one of them: one
// request for each step.
TEST_F(CloudflareTest, AccountOwnedTokenIsVerifiedUnderADiscoveredAccount) {
  fake_.AddAccountToken("account-token", kAccount);
  Client client("account-token", "");
  ASSERT_OK(client.VerifyToken());
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts"), 1);
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts/*/tokens/verify"), 1);
  EXPECT_EQ(client.AccountID(), "");  // discovery stays EnsureAccountID's business
}

TEST_F(CloudflareTest, RejectedTokenReportsTheUserPathRefusal) {
  // The second refusal gets a text of its own, so that the message shows which of the two is
  // reported. It is the first; the count below proves that the second was asked for all the same.
  fake_.InjectFault("GET", "/accounts/*/tokens/verify", Fault::Refuse(401, 9109, "second"));
  EXPECT_FAILS_WITH(Client("unknown-token", kAccount).VerifyToken(), "云端错误: Invalid API Token");
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts/*/tokens/verify"), 1);
}

// With no id given and none found for this token, there is no account path to try, and the first
// refusal stands.
TEST_F(CloudflareTest, RejectedTokenWithoutAnyAccountIsNotRetried) {
  EXPECT_FAILS_WITH(Client("unknown-token", "").VerifyToken(), "云端错误: Invalid API Token");
  EXPECT_EQ(fake_.RequestCount("GET", "/accounts/*/tokens/verify"), 0);
}

TEST_F(CloudflareTest, UnreachableServiceIsNotAskedTwice) {
  // The fault covers every method and path, so a fallback of any kind would show up as a second
  // request. A 502 says nothing about the token, so none is made, and the error carries the status
  // and the body instead.
  fake_.InjectFault("*", "**", Fault::Raw(502, "<html>bad gateway</html>"));
  EXPECT_FAILS_WITH(NewClient().VerifyToken(), "云端接口异常 (502): <html>bad gateway</html>");
  EXPECT_EQ(fake_.Requests().size(), 1u);
}

TEST_F(CloudflareTest, ListAccountsReadsOnePageOfFifty) {
  fake_.AddAccount("acc-2", "Second");
  auto accounts = NewClient().ListAccounts();
  ASSERT_OK(accounts);
  ASSERT_EQ(accounts->size(), 2u);
  EXPECT_EQ((*accounts)[0].id, kAccount);
  EXPECT_EQ((*accounts)[0].name, "Demo Account");
  EXPECT_EQ((*accounts)[1].id, "acc-2");
  // No further page is asked for, so an account beyond the fiftieth would not be in the list.
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].target, "/client/v4/accounts?per_page=50");
}

// An id that was given is taken as it is: the service is not asked whether the account exists.
TEST_F(CloudflareTest, EnsureAccountIdWithAnIdMakesNoRequest) {
  Client client = NewClient("given");
  ASSERT_OK(client.EnsureAccountID());
  EXPECT_EQ(client.AccountID(), "given");
  EXPECT_TRUE(fake_.Requests().empty());
}

// With several accounts there is no question back to the caller; the order of the service's list
// decides.
TEST_F(CloudflareTest, EnsureAccountIdPicksTheFirstListedAccount) {
  fake_.AddAccount("acc-2", "Second");
  fake_.AddAccount("acc-3", "Third");
  Client client = NewClient("");
  ASSERT_OK(client.EnsureAccountID());
  EXPECT_EQ(client.AccountID(), kAccount);
}

// A listing that succeeds but is empty still counts as a failure, with a message that asks for the
// id by hand, and the client's id stays empty.
TEST_F(CloudflareTest, EnsureAccountIdWithoutAccountsSaysSo) {
  fake_.InjectFault(
      "GET", "/accounts",
      Fault::Raw(200, R"({"success":true,"errors":[],"result":[]})", "application/json"));
  Client client = NewClient("");
  EXPECT_FAILS_WITH(client.EnsureAccountID(), "Token 下未找到可用 Account，请手动填写 Account ID");
  EXPECT_EQ(client.AccountID(), "");
}

// The listing's error is kept twice: its text is appended to the new message, and the error itself
// stays reachable as the cause. The null check has to be fatal, since the next line dereferences
// the cause.
TEST_F(CloudflareTest, EnsureAccountIdWrapsAListingFailure) {
  fake_.InjectFault("GET", "/accounts", Fault::Refuse(403, 10000, "Authentication error"));
  auto ok = NewClient("").EnsureAccountID();
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().text(), "自动获取 Account ID 失败: 云端错误: Authentication error");
  ASSERT_NE(ok.error().cause(), nullptr);
  EXPECT_EQ(ok.error().cause()->text(), "云端错误: Authentication error");
}

}  // namespace
}  // namespace qv::cf
