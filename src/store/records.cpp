/*
 * Masks tokens for display and converts name-server lists to and from their stored text.
 */
#include "store/records.h"

#include "core/json.h"

namespace qv::store {

std::string MaskToken(std::string_view token) {
  // At 8 bytes the two ends would show the whole token; nine bytes, "abcdefghi", give "abcd…fghi".
  if (token.size() <= 8) return "****";
  return std::string(token.substr(0, 4)) + "\u2026" + std::string(token.substr(token.size() - 4));
}

std::string NameServersJSON(const std::optional<std::vector<std::string>>& list) {
  if (!list) return "null";
  return EncodeJson(Json(*list));
}

// Stricter than StringListOf: one element of a wrong type empties the whole list, so ["a",1] gives
// nothing.
std::optional<std::vector<std::string>> ParseNameServers(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::vector<std::string>{};
  if (j.is_null()) return std::nullopt;
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& item : j) {
    if (item.is_null()) {
      out.emplace_back();  // a null element decodes as an empty string
    } else if (!item.is_string()) {
      return std::vector<std::string>{};
    } else {
      out.push_back(item.get<std::string>());
    }
  }
  return out;
}

}  // namespace qv::store
