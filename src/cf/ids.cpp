/*
 * Tests the spelling of ids and turns the yes or no into a Status carrying the refusal text for
 * that kind of id. It looks at form alone, so a well-formed id may still name nothing.
 */
#include "cf/ids.h"

#include <algorithm>

namespace qv::cf {
namespace {

bool IsLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

Status Check(bool ok, const char* refusal) {
  if (ok) return {};
  return Fail(refusal);
}

}  // namespace

bool IsTunnelID(std::string_view id) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  // Equal lengths keep both indexes below in range; an empty id fails here.
  if (id.size() != kShape.size()) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // A dash in the shape demands a dash, an x a lower-case hex digit, so "A" is refused.
    if (kShape[i] == '-' ? id[i] != '-' : !IsLowerHex(id[i])) return false;
  }
  return true;
}

bool IsHexID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), IsLowerHex);
}

Status CheckTunnelID(std::string_view id) { return Check(IsTunnelID(id), kBadTunnelID); }
Status CheckZoneID(std::string_view id) { return Check(IsHexID(id), kBadZoneID); }
Status CheckAccountID(std::string_view id) { return Check(IsHexID(id), kBadAccountID); }
Status CheckRecordID(std::string_view id) { return Check(IsHexID(id), kBadRecordID); }
Status CheckAccessID(std::string_view id) {
  return Check(IsTunnelID(id) || IsHexID(id), kBadAccessID);
}
Status CheckAlertID(std::string_view id) {
  return Check(IsTunnelID(id) || IsHexID(id), kBadAlertID);
}

}  // namespace qv::cf
