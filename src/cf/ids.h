// The forms of the ids Cloudflare issues. Every id is checked against its form before it
// goes into a request path: an id such as "../../zones/<id>/purge_cache" or "x?cascade=true"
// would otherwise name another endpoint or add to the query.
#pragma once

#include <string_view>

#include "core/error.h"
#include "core/messages.h"

namespace qv::cf {

// Texts of the refusals below, also the 400 answers of the handlers that take ids.
inline constexpr auto& kBadTunnelID = msg::kInvalidTunnelId;
inline constexpr auto& kBadZoneID = msg::kInvalidZoneId;
inline constexpr auto& kBadAccountID = msg::kInvalidAccountId;
inline constexpr auto& kBadRecordID = msg::kInvalidRecordId;
inline constexpr auto& kBadAccessID = msg::kInvalidAccessId;
inline constexpr auto& kBadAlertID = msg::kInvalidAlertId;

// Tunnel, connector and connection ids: a lower-case UUID, 8-4-4-4-12 hex digits.
bool IsTunnelID(std::string_view id);

// Account, zone and DNS record ids: exactly 32 lower-case hex digits.
bool IsHexID(std::string_view id);

// Succeed when the id has its form; otherwise fail with the matching text above.
[[nodiscard]] Status CheckTunnelID(std::string_view id);
[[nodiscard]] Status CheckZoneID(std::string_view id);
[[nodiscard]] Status CheckAccountID(std::string_view id);
[[nodiscard]] Status CheckRecordID(std::string_view id);
// Access applications, policies and identity providers: either form above.
[[nodiscard]] Status CheckAccessID(std::string_view id);
// Notification policies and webhook destinations: either form above as well (older ids
// are dashed, newer ones are 32 hex digits).
[[nodiscard]] Status CheckAlertID(std::string_view id);

}  // namespace qv::cf
