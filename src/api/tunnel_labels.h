// The console's words for a tunnel's state, shared by the local connector view and the
// managed tunnel list.
#pragma once

#include <string>
#include <string_view>

namespace qv::api {

// The label of a Cloudflare tunnel status; `status` is compared exactly:
// online "healthy"/"degraded"/other give "连接器在线（正常）"/"连接器在线（降级）"/"连接器在线";
// offline ""/"down"/"inactive" give "连接器离线", any other "连接器离线（<status>）".
std::string CFStatusLabel(std::string_view status, bool online);

// The note under the Cloudflare state, from the local connector (`running`, and
// `managed_by` "panel" or "external") and whether Cloudflare sees the tunnel online.
std::string CFStateNote(bool running, std::string_view managed_by, bool online);

// "本机已停止", "本机运行中（检测到已有隧道进程，非面板启动）" or "本机运行中".
std::string LocalRunningLabel(bool running, std::string_view managed_by);

}  // namespace qv::api
