#include "api/caller_check.h"

#include "api/password_guard.h"
#include "auth/api_token.h"
#include "auth/session_manager.h"
#include "core/text.h"
#include "http/session_cookie.h"
#include "store/store.h"

namespace qv::api {

namespace {

CallerCheck::Identity Found(http::Caller caller, bool bearer) {
  return {CallerCheck::Verdict::kFound, std::move(caller), bearer};
}

http::Caller SessionCaller(const auth::Session& session) {
  http::Caller caller;
  caller.user_id = session.user_id;
  caller.username = session.username;
  return caller;
}

}  // namespace

std::string BearerText(const http::Request& req) {
  std::string_view auth = req.Header("Authorization");
  if (auth.size() > 7 && auth.substr(0, 7) == "Bearer ") return std::string(auth.substr(7));
  return {};
}

CallerCheck::Identity CallerCheck::Identify(const http::Request& req) {
  // A cookie, when there is one, alone decides: the bearer header is not a second chance.
  if (http::HasCookie(req, auth::kCookieName)) {
    auto session = sessions_.Get(http::SessionToken(req, auth::kCookieName));
    if (!session) return {};
    return Found(SessionCaller(*session), false);
  }
  const std::string bearer = BearerText(req);
  if (bearer.empty()) return {};
  if (!bearer.starts_with(auth::kApiTokenPrefix)) {
    if (auto session = sessions_.Get(bearer)) {
      return Found(SessionCaller(*session), true);
    }
    if (auth::IsSecretForm(bearer)) return {Verdict::kNone, {}, true};
  }
  return FromApiToken(req, bearer);
}

CallerCheck::Identity CallerCheck::FromApiToken(const http::Request& req,
                                                const std::string& token) {
  if (!guard_.TokenAllowed(req)) return {Verdict::kThrottled, {}, true};
  auto refuse = [&](std::string_view reason) {
    guard_.TokenFailed(req, reason);
    return Identity{Verdict::kRefused, {}, true};
  };
  if (!auth::IsApiTokenForm(token)) return refuse("malformed token");
  // Found by its digest: an index probe on a SHA-256 digest tells a timing observer
  // nothing about the token; the match itself is confirmed in constant time.
  auto row = store_.GetApiTokenByHash(auth::ApiTokenHash(token));
  // A store that cannot be read proves nothing against the token: not counted.
  if (!row && !row.error().Is(ErrorKind::kNotFound)) return {Verdict::kNone, {}, true};
  if (!row || !auth::ApiTokenMatches(row->token_hash, token)) return refuse("unknown token");
  const SysSeconds now = clock_();
  if (!row->expires_at.empty()) {
    auto expires = ParseTimestamp(row->expires_at);
    if (!expires || now >= *expires) {
      return refuse("expired token " + QuoteForLog(row->name));
    }
  }
  auto user = store_.GetUserByID(row->user_id);
  if (!user) return refuse("token of a missing user");
  NoteUse(row->id, row->last_used_at, now);
  http::Caller caller;
  caller.user_id = user->id;
  caller.username = user->username;
  caller.token_name = row->name;
  caller.read_only = row->scope != store::kScopeFull;
  return Found(std::move(caller), true);
}

void CallerCheck::NoteUse(int64_t id, const std::string& last_used, SysSeconds now) {
  auto last = ParseTimestamp(last_used);
  if (last && now - *last < kLastUseGranularity) return;
  // A failed write loses one time stamp, never the request.
  (void)store_.TouchApiToken(id, FormatTimestamp(now));
}

}  // namespace qv::api
