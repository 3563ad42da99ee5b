// The local service a mapping points at, as the connector takes it.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace qv::publish {

// The service an operator typed, in the form it is stored and uploaded: trimmed, the
// scheme lower-cased, "http://" put before an address without a scheme
// ("127.0.0.1:8080"). Accepted forms are the connector's:
//   http, https, ssh, rdp://host[:port][/path]   port 1-65535 when given
//   tcp://host:port                              the port is required
//   unix:/path, unix+tls:/path                   a socket path
//   http_status:NNN                              a status code of 100-599
// where host is a name of letters, digits, '.', '-', '_' or an IPv6 address in
// brackets. Anything else is refused with a text that says what to change.
[[nodiscard]] Result<std::string> CheckServiceAddress(std::string_view input);

}  // namespace qv::publish
