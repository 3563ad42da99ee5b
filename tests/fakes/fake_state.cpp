/*
 * Mints ids, looks up stored objects and builds the reply envelopes that the route handlers
 * return. A list handler calls ReadPaging first, returns its refusal if one is set, gathers the
 * matching items and passes them to PageOf, which wraps one slice through Ok. Failures go through
 * Refuse, so they share one shape with a null result. Both id makers draw on the same next_id
 * counter, which makes ids predictable from the order of creation.
 */
#include "fakes/fake_state.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <charconv>
#include <chrono>

namespace qv::fake {

// With next_id at 1 this gives twenty zeros followed by cf0000000001.
std::string State::NewHexId() { return fmt::format("{:032x}", 0xcf0000000000ULL + next_id++); }

std::string State::NewUuid() { return fmt::format("c0ffee00-0000-4000-8000-{:012x}", next_id++); }

const FakeAccount* State::FindAccount(std::string_view id) const {
  for (const auto& account : accounts) {
    if (account.id == id) return &account;
  }
  return nullptr;
}

// The pointer refers into the vector, so adding a zone may invalidate it; the same holds for
// FindTunnel and tunnels.
FakeZone* State::FindZone(std::string_view id) {
  for (auto& zone : zones) {
    if (zone.id == id) return &zone;
  }
  return nullptr;
}

FakeTunnel* State::FindTunnel(std::string_view id) {
  for (auto& tunnel : tunnels) {
    if (tunnel.id == id) return &tunnel;
  }
  return nullptr;
}

bool State::Sees(const TokenGrant& grant, std::string_view account_id) const {
  // An unknown account is refused even to a token whose empty account_id otherwise sees them all.
  if (FindAccount(account_id) == nullptr) return false;
  return grant.account_id.empty() || grant.account_id == account_id;
}

Reply Ok(Json result) {
  Json body = {{"success", true},
               {"errors", Json::array()},
               {"messages", Json::array()},
               {"result", std::move(result)}};
  return Reply{200, std::move(body)};
}

Reply Refuse(int status, const std::vector<ApiError>& errors) {
  Json list = Json::array();
  for (const auto& e : errors) list.push_back({{"code", e.code}, {"message", e.message}});
  Json body = {{"success", false},
               {"errors", std::move(list)},
               {"messages", Json::array()},
               {"result", nullptr}};
  return Reply{status, std::move(body)};
}

Reply Refuse(int status, int code, std::string message) {
  return Refuse(status, {ApiError{code, std::move(message)}});
}

Reply NoRoute(const Call& call) {
  return Refuse(404, {{7003, fmt::format("Could not route to {}, perhaps your object "
                                         "identifier is invalid?",
                                         call.request.path)},
                      {7000, "No route for that URI"}});
}

Reply MethodNotAllowed() { return Refuse(405, 10405, "Method not allowed for this endpoint"); }

Reply MalformedJson() { return Refuse(400, 6007, "Malformed JSON in request body"); }

Reply AuthenticationError() { return Refuse(403, 10000, "Authentication error"); }

namespace {

std::optional<int> ParseInt(const std::string& text) {
  int value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12a", "+5", an empty string and a value too large for int
  // give nullopt. "-5" parses and is left to the caller's range check.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

Paging ReadPaging(const Call& call, int min_per_page, int max_per_page, int default_per_page) {
  Paging paging;
  paging.per_page = default_per_page;
  // An absent or empty parameter keeps its default. Values out of range are refused, not clamped,
  // and page is checked first, so its error wins when both are bad.
  if (auto text = call.request.Param("page"); !text.empty()) {
    auto page = ParseInt(text);
    if (!page || *page < 1) {
      paging.refusal = Refuse(400, 1001, "page must be a number greater than or equal to 1");
      return paging;
    }
    paging.page = *page;
  }
  if (auto text = call.request.Param("per_page"); !text.empty()) {
    auto per_page = ParseInt(text);
    if (!per_page || *per_page < min_per_page || *per_page > max_per_page) {
      paging.refusal = Refuse(
          400, 1001,
          fmt::format("per_page must be a number between {} and {}", min_per_page, max_per_page));
      return paging;
    }
    paging.per_page = *per_page;
  }
  return paging;
}

Reply PageOf(const std::vector<Json>& items, const Paging& paging) {
  const std::size_t total = items.size();
  const std::size_t per_page = static_cast<std::size_t>(paging.per_page);
  // With 45 items and 20 per page, page 3 spans 40 to 45 and page 4 starts at min(45, 60), giving
  // an empty page instead of an error. Casting before multiplying avoids int overflow; page must
  // be at least 1 or the subtraction would wrap.
  const std::size_t first = std::min(total, (static_cast<std::size_t>(paging.page) - 1) * per_page);
  const std::size_t last = std::min(total, first + per_page);
  Json page = Json::array();
  for (std::size_t i = first; i < last; ++i) page.push_back(items[i]);
  Reply reply = Ok(std::move(page));
  reply.body["result_info"] = {{"page", paging.page},
                               {"per_page", paging.per_page},
                               {"count", last - first},
                               {"total_count", total},
                               {"total_pages", (total + per_page - 1) / per_page}};
  return reply;
}

std::string Now() {
  // The microsecond precision of the time point is what gives %S its fractional digits.
  auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", now);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap for inputs shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // The unsigned char casts keep bytes from 0x80 up from being sign-extended into the
    // neighbouring bits.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  // One or two bytes are left over: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Changes ASCII letters alone, whatever the locale, and leaves the bytes of UTF-8 sequences as
    // they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qv::fake
