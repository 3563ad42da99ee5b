// Token verification and the account list.
#include "fakes/fake_state.h"

namespace qv::fake {
namespace {

Reply TokenValid(const TokenGrant& grant) {
  Reply reply = Ok({{"id", grant.id}, {"status", "active"}});
  // Replaces the messages of the usual envelope, since a successful verification carries its text
  // there.
  reply.body["messages"] = Json::array(
      {{{"code", 10000}, {"message", "This API Token is valid and active"}, {"type", nullptr}}});
  return reply;
}

Reply InvalidToken() { return Refuse(401, 1000, "Invalid API Token"); }

}  // namespace

std::optional<Reply> RouteAccounts(State& state, const Call& call) {
  const auto& s = call.segments;
  // Compares the whole list of segments, so a longer or shorter path does not match.
  if (s == std::vector<std::string>{"user", "tokens", "verify"}) {
    if (call.method() != "GET") return MethodNotAllowed();
    // Account-owned tokens are not user tokens and are refused here.
    if (!call.grant.account_id.empty()) return InvalidToken();
    return TokenValid(call.grant);
  }
  if (s.size() == 4 && s[0] == "accounts" && s[2] == "tokens" && s[3] == "verify") {
    if (call.method() != "GET") return MethodNotAllowed();
    // A user token has an empty account_id, which cannot equal a path segment because Segments
    // drops empty ones. So user tokens and tokens of other accounts both get 401 here.
    if (call.grant.account_id != s[1]) return InvalidToken();
    return TokenValid(call.grant);
  }
  if (s == std::vector<std::string>{"accounts"}) {
    if (call.method() != "GET") return MethodNotAllowed();
    Paging paging = ReadPaging(call, 5, 50, 20);
    if (paging.refusal) return *paging.refusal;
    std::vector<Json> items;
    for (const auto& account : state.accounts) {
      // Accounts outside the grant are left out of the list without an error, so a token that sees
      // none gets an empty page.
      if (!state.Sees(call.grant, account.id)) continue;
      items.push_back({{"id", account.id},
                       {"name", account.name},
                       {"type", "standard"},
                       {"settings", {{"enforce_twofactor", false}}},
                       {"created_on", "2024-01-01T00:00:00.000000Z"}});
    }
    return PageOf(items, paging);
  }
  // Other paths under accounts are left to the later routers.
  return std::nullopt;
}

}  // namespace qv::fake
