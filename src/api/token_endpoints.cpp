/*
 * Lists, creates and revokes the API tokens of the user whose session sent the request. Creation
 * validates the input first, then checks the token limit, and only then generates a secret, of
 * which the stored row receives just the hash. Listing and creation share one view of a token, and
 * creation adds the secret to it. Expiry is worked out from the stored timestamp whenever a view
 * is built, so no stored flag has to be kept up to date.
 */
#include "api/token_endpoints.h"

#include <optional>

#include "api/request_parts.h"
#include "api/routes.h"
#include "auth/api_token.h"
#include "core/message_fill.h"
#include "core/messages.h"
#include "core/text.h"
#include "http/json_answer.h"
#include "store/store.h"

namespace qv::api {

namespace {

// A name the list, the log and "token:<name>" show on one line.
bool ValidName(std::string_view name) {
  // Length is counted in code points, so 64 accented letters pass although they take more than 64
  // bytes.
  if (name.empty() || CodePoints(name) > TokenEndpoints::kMaxNameLength) return false;
  // The bytes are read as unsigned because those of a multi-byte UTF-8 character are 0x80 or
  // higher; as negative signed values they would fall below 0x20 and be refused.
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// An empty expiry means the token never expires, while one that cannot be parsed counts as
// expired. The limit itself is included: a token expiring at 12:00:00 is expired at exactly
// 12:00:00.
bool Expired(const store::ApiToken& token, SysSeconds now) {
  if (token.expires_at.empty()) return false;
  auto expires = ParseTimestamp(token.expires_at);
  return !expires || now >= *expires;
}

// A token as listed: never its digest.
JsonObject TokenView(const store::ApiToken& token, SysSeconds now) {
  JsonObject view = JsonObject::InAddedOrder();
  view.Add("id", token.id)
      .Add("name", token.name)
      .Add("scope", token.scope)
      .Add("created_at", token.created_at)
      .Add("expires_at", token.expires_at)
      .Add("last_used_at", token.last_used_at)
      .Add("expired", Expired(token, now));
  return view;
}

}  // namespace

void TokenEndpoints::Register(Routes& routes) {
  routes.SessionOnly("GET", "/api/tokens", this, &TokenEndpoints::List);
  routes.SessionOnly("POST", "/api/tokens", this, &TokenEndpoints::Create);
  routes.SessionOnly("DELETE", "/api/tokens/{id}", this, &TokenEndpoints::Revoke);
}

void TokenEndpoints::List(http::Request& req, http::Response& res) {
  auto tokens = store_.ListApiTokens(sessionFrom(req).user_id);
  if (!tokens) return http::WriteErr(res, 500, msg::kTokenListFailed);
  // Read once, so all tokens in the answer are judged against the same moment.
  const SysSeconds now = NowSeconds();
  JsonArray list;
  for (const auto& token : *tokens) list.Add(TokenView(token, now));
  http::WriteJSON(res, 200, JsonObject().Add("tokens", std::move(list)));
}

void TokenEndpoints::Create(http::Request& req, http::Response& res) {
  std::string name, scope;
  std::optional<int64_t> days;
  if (!http::DecodeJSON(req, {{"name", &name}, {"scope", &scope}, {"expires_in_days", &days}})) {
    return http::WriteErr(res, 400, http::kInvalidRequest);
  }
  name = TrimSpace(name);
  if (!ValidName(name)) return http::WriteErr(res, 400, msg::kTokenNameInvalid);
  // The narrower scope unless the full one is asked for by name.
  if (scope.empty()) scope = store::kScopeRead;
  if (scope != store::kScopeRead && scope != store::kScopeFull) {
    return http::WriteErr(res, 400, msg::kTokenScopeInvalid);
  }
  // Leaving the field out skips this check and leaves expires_at empty, which means no expiry. 1
  // and 3650 pass; 0 and 3651 are refused.
  if (days && (*days < 1 || *days > kMaxExpiryDays)) {
    return http::WriteErr(res, 400, msg::kTokenExpiryInvalid);
  }
  const int64_t user_id = sessionFrom(req).user_id;
  auto existing = store_.ListApiTokens(user_id);
  if (!existing) return http::WriteErr(res, 500, msg::kTokenCreateFailed);
  // Expired tokens are not filtered out of this count, so they take up room until they are
  // revoked.
  if (existing->size() >= kMaxTokensPerUser) {
    return http::WriteErr(
        res, 400, FillMessage(msg::kTokenLimitReached, {std::to_string(kMaxTokensPerUser)}));
  }
  auto secret = auth::NewApiToken();
  if (!secret) return http::WriteErr(res, 500, msg::kTokenCreateFailed);
  const SysSeconds now = NowSeconds();
  store::ApiToken token;
  token.user_id = user_id;
  token.name = name;
  token.scope = scope;
  token.token_hash = auth::ApiTokenHash(*secret);
  token.created_at = FormatTimestamp(now);
  if (days) token.expires_at = FormatTimestamp(now + std::chrono::days(*days));
  auto id = store_.CreateApiToken(token);
  if (!id && id.error().Is(ErrorKind::kDuplicate)) {
    return http::WriteErr(res, 409, FillMessage(msg::kTokenNameTaken, {name}));
  }
  if (!id) return http::WriteErr(res, 500, msg::kTokenCreateFailed);
  // The view below reads the id from this struct, so the new row's id has to be copied in first.
  token.id = *id;
  // The secret is shown this once; the store keeps only its digest.
  http::WriteJSON(res, 200, TokenView(token, now).Add("token", *secret));
}

void TokenEndpoints::Revoke(http::Request& req, http::Response& res) {
  auto id = IDFromPath(req, res);
  if (!id) return;
  // The session's user id goes along with the token id, so the path alone does not decide which
  // token is deleted.
  auto deleted = store_.DeleteApiToken(sessionFrom(req).user_id, *id);
  if (!deleted) return AnswerLookupFailure(res, deleted.error(), msg::kTokenNotFound);
  http::WriteOK(res);
}

}  // namespace qv::api
