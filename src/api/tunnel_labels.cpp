#include "api/tunnel_labels.h"

namespace qv::api {

std::string CFStatusLabel(std::string_view status, bool online) {
  if (online) {
    if (status == "healthy") return "连接器在线（正常）";
    if (status == "degraded") return "连接器在线（降级）";
    return "连接器在线";
  }
  if (status.empty() || status == "down" || status == "inactive") return "连接器离线";
  return "连接器离线（" + std::string(status) + "）";
}

std::string CFStateNote(bool running, std::string_view managed_by, bool online) {
  if (running && !online) return "本机进程已在运行，云端连接器可能需几秒才会显示在线";
  if (running && managed_by == "external") {
    return "已识别到命令行/服务启动的隧道进程，面板不会再重复启动";
  }
  if (running) return "本机运行中，且云端连接器在线";
  if (online) return "本机未检测到隧道进程，但云端仍显示有连接（可能是其他机器，或状态延迟）";
  return "本机已停止，且云端无活跃连接";
}

std::string LocalRunningLabel(bool running, std::string_view managed_by) {
  if (!running) return "本机已停止";
  if (managed_by == "external") return "本机运行中（检测到已有隧道进程，非面板启动）";
  return "本机运行中";
}

}  // namespace qv::api
