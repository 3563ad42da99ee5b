// One alert of the panel's own: what happened, to which service, when, in words.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/timestamp.h"

namespace qv::alerts {

// The kinds an operator chooses per webhook, as the API and the payloads name them.
inline constexpr char kServiceDown[] = "service_down";  // two failed checks in a row
inline constexpr char kServiceUp[] = "service_up";      // answers again after a down
inline constexpr char kConnectorStopped[] = "connector_stopped";
inline constexpr char kConnectorStarted[] = "connector_started";
// Sent by the test button only; every webhook takes it whatever its events.
inline constexpr char kTest[] = "test";

inline constexpr std::array<std::string_view, 4> kEventKinds = {
    kServiceDown, kServiceUp, kConnectorStopped, kConnectorStarted};

bool IsEventKind(std::string_view kind);

struct Alert {
  std::string event;  // one of the kinds above
  std::string state;  // "down", "up", "stopped", "started" or "test"
  int64_t mapping_id = 0;
  std::string hostname;  // the service's hostname; "" for the connector and the test
  SysSeconds at{};
  std::string text;  // one line for a person, in the operator's language
};

}  // namespace qv::alerts
