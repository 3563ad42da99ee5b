// What this machine knows of the local connector: where it is, whether it runs, who started it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "core/json_object.h"

namespace qv::connector {

struct ConnectorStatus {
  bool installed = false;
  std::string path;     // the executable found
  std::string version;  // first line of its "version" output
  std::string source;   // "local" (the panel's own copy) or "system"
  bool running = false;
  pid_t pid = 0;
  std::string managed_by;            // "panel" or "external"
  std::vector<pid_t> external_pids;  // every connector the scan found, when reported
  // Other users' connectors: listed, never signalled (process_scan.h).
  std::vector<pid_t> foreign_pids;
  std::string os;
  std::string arch;
};

// {"installed", "path", "version", "source", "running", "pid", "managed_by",
// "external_pids", "foreign_pids", "os", "arch"} in that order; empty texts, pid 0 and an empty
// list are left out.
JsonObject ToJson(const ConnectorStatus& status);

}  // namespace qv::connector
