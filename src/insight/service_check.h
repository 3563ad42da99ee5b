// One look at a mapping's local service: is anything answering at its address?
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv::insight {

enum class ServiceState { kUp, kDown, kUnknown };

// "up", "down" or "unknown".
std::string_view StateName(ServiceState state);

struct ServiceResult {
  ServiceState state = ServiceState::kUnknown;
  std::optional<int> latency_ms;  // set when a check ran to an answer or a failure
  std::string detail;             // plain Chinese, shown to the operator
};

// How long one check may take, connection and answer together.
inline constexpr std::chrono::milliseconds kCheckTimeout{3000};

// Checks `service` as the connector would reach it:
//   http://, https://  one HEAD request; any HTTP answer (404 too) is up. Certificates
//                      are not verified for loopback hosts, where self-signed ones are
//                      the rule; other hosts are verified like the connector does.
//   ssh://, tcp://, rdp://  a TCP connection (default ports 22 and 3389 for ssh, rdp).
//   unix:/path, unix+tls:/path  a HEAD request over the socket.
//   http_status:NNN    always up: the connector answers it itself.
// Anything else is unknown. Never takes longer than kCheckTimeout; returns early (down,
// "已取消") once `cancel` turns true. Thread-safe.
ServiceResult CheckService(std::string_view service, const std::atomic<bool>* cancel = nullptr);

}  // namespace qv::insight
