// The words the console shows for the local connector and the tunnel's Cloudflare state.
#include "api/tunnel_labels.h"

#include <gtest/gtest.h>

namespace qv::api {
namespace {

// The online flag picks the wording and the status only refines it. While online, "down" falls
// back to the plain online label; while offline, "down" and "inactive" add nothing, but "pending"
// is echoed in brackets.
TEST(TunnelLabelsTest, CloudflareStatusLabel) {
  struct Case {
    std::string status;
    bool online;
    std::string want;
  } cases[] = {
      {"healthy", true, "连接器在线（正常）"},
      {"degraded", true, "连接器在线（降级）"},
      {"down", true, "连接器在线"},
      {"Healthy", true, "连接器在线"},  // exact comparison
      {"", false, "连接器离线"},
      {"down", false, "连接器离线"},
      {"inactive", false, "连接器离线"},
      {"pending", false, "连接器离线（pending）"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFStatusLabel(c.status, c.online), c.want) << c.status << " " << c.online;
  }
}

// Each row feeds both functions. The label ignores the cloud state, while the note needs all three
// inputs: with the process running but the cloud still offline, "panel" and "external" share one
// note, and they part only once the connector is online.
TEST(TunnelLabelsTest, NoteAndLocalLabel) {
  struct Case {
    bool running;
    std::string managed_by;
    bool online;
    std::string note;
    std::string label;
  } cases[] = {
      {true, "panel", false, "本机进程已在运行，云端连接器可能需几秒才会显示在线", "本机运行中"},
      {true, "external", false, "本机进程已在运行，云端连接器可能需几秒才会显示在线",
       "本机运行中（检测到已有隧道进程，非面板启动）"},
      {true, "external", true, "已识别到命令行/服务启动的隧道进程，面板不会再重复启动",
       "本机运行中（检测到已有隧道进程，非面板启动）"},
      {true, "panel", true, "本机运行中，且云端连接器在线", "本机运行中"},
      {false, "", true, "本机未检测到隧道进程，但云端仍显示有连接（可能是其他机器，或状态延迟）",
       "本机已停止"},
      {false, "", false, "本机已停止，且云端无活跃连接", "本机已停止"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CFStateNote(c.running, c.managed_by, c.online), c.note) << c.note;
    EXPECT_EQ(LocalRunningLabel(c.running, c.managed_by), c.label) << c.label;
  }
}

}  // namespace
}  // namespace qv::api
