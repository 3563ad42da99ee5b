// The console's words for a tunnel's state on Cloudflare.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// "连接器在线（正常）", "连接器在线（降级）" or "连接器在线" when online; offline,
// "连接器离线" for "", "down" and "inactive", else "连接器离线（<status>）".
// The status is compared exactly, letter case included.
std::string cfStatusLabel(std::string_view status, bool online);

}  // namespace qv::api
