#include "api/tunnel_labels.h"

namespace qv::api {

std::string cfStatusLabel(std::string_view status, bool online) {
  if (online) {
    if (status == "healthy") return "连接器在线（正常）";
    if (status == "degraded") return "连接器在线（降级）";
    return "连接器在线";
  }
  if (status.empty() || status == "down" || status == "inactive") return "连接器离线";
  return "连接器离线（" + std::string(status) + "）";
}

}  // namespace qv::api
