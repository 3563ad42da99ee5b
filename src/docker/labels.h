// What a container's labels ask the panel to publish.
//
//   quorvane.hostname=app.example.com   required: the public hostname
//   quorvane.service=http://web:8080    optional: the service address, taken as written
//   quorvane.port=8080                  optional: the container port to reach
//
// Without quorvane.service the address is made from the port (quorvane.port, else the
// container's only TCP port): http://127.0.0.1:<host port> when the container publishes
// that port on the host, else http://<container address>:<port> on its network. The
// published port comes first because the connector runs on the host: a port published
// there is reachable whatever network driver the container uses (bridge addresses are
// not routable from the host under rootless Docker or Docker Desktop), and it does not
// change when the container is re-created. A container address changes on restart, which
// is harmless here because every start publishes the address anew.
#pragma once

#include <string>

#include "core/error.h"
#include "docker/engine.h"

namespace qv::docker {

inline constexpr char kHostnameLabel[] = "quorvane.hostname";
inline constexpr char kServiceLabel[] = "quorvane.service";
inline constexpr char kPortLabel[] = "quorvane.port";

struct Wanted {
  std::string hostname;  // as labelled (trimmed), not yet checked
  std::string service;   // as labelled or made, not yet checked
};

// The hostname and service the container asks for; fails with the operator's text when
// no port can be chosen or the port label is not a port.
[[nodiscard]] Result<Wanted> WantedFrom(const Container& c);

}  // namespace qv::docker
