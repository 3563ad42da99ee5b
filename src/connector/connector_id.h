// Which of a tunnel's connectors is this machine's: cloudflared announces the id it
// registers with ("Generated Connector ID: <uuid>") in its log when it starts, and
// Cloudflare lists the tunnel's connectors by that id.
#pragma once

#include <string>
#include <string_view>

namespace qv::connector {

// The id of the last announcement in `log_text`; "" when there is none.
std::string ConnectorIDFromLog(std::string_view log_text);

// ConnectorIDFromLog over the last 256 KiB of the file at `log_path`; "" when the file
// cannot be read.
std::string LoggedConnectorID(const std::string& log_path);

}  // namespace qv::connector
