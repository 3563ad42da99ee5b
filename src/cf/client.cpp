#include "cf/client.h"

#include <fmt/core.h>

#include <cstdlib>

#include "cf/client_call.h"
#include "cf/ids.h"
#include "cf/transport.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::cf {
namespace {

constexpr std::string_view kDefaultApiBase = "https://api.cloudflare.com";
constexpr std::string_view kApiPrefix = "/client/v4";
constexpr std::size_t kBodyShownInErrors = 200;

std::string ApiBaseFromEnvironment() {
  const char* env = std::getenv("QUORV_CF_API_BASE");
  std::string base = TrimSpace(env != nullptr ? env : "");
  if (base.empty()) base = kDefaultApiBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + std::string(kApiPrefix);
}

// The response envelope. Its other keys (messages, result_info) are ignored.
struct Envelope {
  bool success = false;
  std::optional<std::string> first_error;  // message of errors[0]
  std::optional<nlohmann::json> result;    // absent or null: none
};

// Decodes `body` as an envelope; nullopt when it is not one (empty, HTML, a
// JSON value of another shape, wrongly typed keys).
std::optional<Envelope> ParseEnvelope(const std::string& body) {
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  Envelope env;
  if (j.is_null()) return env;  // the literal null decodes as an empty envelope
  if (!j.is_object()) return std::nullopt;
  if (auto it = j.find("success"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    env.success = it->get<bool>();
  }
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& entry : *it) {
      if (!entry.is_object() && !entry.is_null()) return std::nullopt;
      std::string message;
      if (entry.is_object()) {
        auto code = entry.find("code");
        if (code != entry.end() && !code->is_null() && !code->is_number()) return std::nullopt;
        auto text = entry.find("message");
        if (text != entry.end() && !text->is_null()) {
          if (!text->is_string()) return std::nullopt;
          message = text->get<std::string>();
        }
      }
      if (!env.first_error) env.first_error = std::move(message);
    }
  }
  if (auto it = j.find("result"); it != j.end() && !it->is_null()) {
    env.result = std::move(*it);
  }
  return env;
}

}  // namespace

Client::Client(std::string_view token, std::string_view account_id)
    : token_(TrimSpace(token)),
      account_id_(TrimSpace(account_id)),
      api_base_(ApiBaseFromEnvironment()) {}

Result<std::optional<nlohmann::json>> SendRequest(std::string_view api_base, std::string_view token,
                                                  std::string_view method, std::string_view path,
                                                  const nlohmann::ordered_json* body,
                                                  bool* refused, long* http_status) {
  if (refused != nullptr) *refused = false;
  if (http_status != nullptr) *http_status = 0;
  HttpRequest request;
  if (body != nullptr) {
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception& e) {
      return Fail(e.what());
    }
  }
  request.method = std::string(method);
  request.url = std::string(api_base) + std::string(path);
  request.headers = {{"Authorization", "Bearer " + std::string(token)},
                     {"Content-Type", "application/json"}};

  auto response = Perform(request, OperationOf(path));
  if (!response) return Fail(Error::Tag(std::move(response.error()), ErrorKind::kUpstream));
  if (http_status != nullptr) *http_status = response->status;

  auto env = ParseEnvelope(response->body);
  if (!env) {
    return Fail(Error(fmt::format(msg::kCloudBadAnswer, response->status,
                                  Truncate(response->body, kBodyShownInErrors)),
                      ErrorKind::kUpstream));
  }
  if (env->success) return std::move(env->result);
  if (refused != nullptr) *refused = true;
  std::string text = env->first_error ? fmt::format(msg::kCloudError, *env->first_error)
                                      : fmt::format(msg::kCloudRequestFailed, response->status);
  // The service answers 403 to a token that lacks the permission an object needs; callers
  // that know which permission that is can say so.
  if (response->status == 403) {
    return Fail(Error::Tag(Error(std::move(text), ErrorKind::kNotPermitted), ErrorKind::kUpstream));
  }
  return Fail(Error(std::move(text), ErrorKind::kUpstream));
}

Result<TokenStatus> Client::VerifyToken() {
  TokenStatus status;
  bool refused = false;
  auto first = call("GET", "/user/tokens/verify", nullptr, &status, &refused);
  if (first) return status;
  // Account-owned tokens are refused at the user path and checked under
  // their account. A transport failure would only repeat itself there.
  if (!refused) return std::unexpected(std::move(first.error()));
  std::string account = account_id_;
  if (account.empty()) {
    auto accounts = ListAccounts();
    if (!accounts || accounts->empty()) return std::unexpected(std::move(first.error()));
    account = accounts->front().id;
  }
  TokenStatus account_status;
  if (IsHexID(account) &&
      call("GET", "/accounts/" + account + "/tokens/verify", nullptr, &account_status)) {
    return account_status;
  }
  return std::unexpected(std::move(first.error()));
}

Result<std::vector<Account>> Client::ListAccounts() {
  // 50 is the service's largest page; one page is all the panel looks at.
  std::vector<Account> accounts;
  if (auto ok = call("GET", "/accounts?per_page=50", nullptr, &accounts); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return accounts;
}

Status Client::EnsureAccountID() {
  if (!account_id_.empty()) return {};
  auto accounts = ListAccounts();
  if (!accounts) return Fail(Error::Wrap(msg::kAccountLookupFailed, std::move(accounts.error())));
  if (accounts->empty()) return Fail(msg::kNoAccountForToken);
  account_id_ = TrimSpace(accounts->front().id);
  return {};
}

Status Client::requireAccount() {
  if (auto ok = EnsureAccountID(); !ok) return ok;
  return CheckAccountID(account_id_);
}

std::string Truncate(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::size_t cut = limit;
  // Step back over continuation bytes so that no character is split.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "…";
}

}  // namespace qv::cf
