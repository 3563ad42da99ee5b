// Which processes on this machine are connectors, and which of them are the panel's,
// read straight from /proc.
//
// The program a process runs is its executable (/proc/<pid>/exe, which the kernel keeps
// and the process cannot change). A script is different: its executable is the
// interpreter, which the kernel starts with the script's path as argv[1], naming the
// process after the script (its command name). So when the executable is not itself a
// connector, the program is argv[1] provided the command name is that file's name. A
// process is a connector when its program's file name starts with "cloudflared": a
// viewer of the log file ("less cloudflared.log") or an editor of "cloudflared.yml" is
// not one, and a pid reused by another program is never taken for the connector.
//
// A connector is the panel's own ("ours") when it runs with the panel's effective user
// id, or when the panel runs as root and the connector's executable (the kernel's word,
// never a script path from the command line, which the process's owner chooses) is one
// of the connector paths the panel knows. Every other connector belongs to another user:
// it is reported, never signalled, and never stands in for the panel's connector. When
// another user's executable cannot be read (the panel is not root), its command name or
// argv[0] is enough to report it, since it is only ever listed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::connector {

// What /proc tells about one process.
struct ProcessFacts {
  uid_t euid = 0;
  std::string exe;  // the executable's path; "" when it cannot be read
  std::string comm;
  std::vector<std::string> argv;
};

// Whose connectors count as the panel's.
struct OwnerRule {
  uid_t self = 0;  // the panel's effective user id
  // Canonical paths of the connector executables the panel knows; consulted only when
  // `self` is root.
  std::vector<std::string> known_programs;
};

enum class ConnectorOwner { kOurs, kForeign };

// True when `pid` > 0 names a process that exists, is not a zombie, and that the panel
// may signal (signal 0 succeeds).
bool ProcessAlive(pid_t pid);

// The rules above on `facts`: nullopt when the process is not a connector.
std::optional<ConnectorOwner> ClassifyConnector(const ProcessFacts& facts, const OwnerRule& rule);

// Whose connector `pid` is; nullopt when it is gone or no connector. One of ours is
// also one the panel may signal (ProcessAlive).
std::optional<ConnectorOwner> InspectConnector(pid_t pid, const OwnerRule& rule);

// True when `pid` is alive and is one of the panel's own connectors.
bool IsOurConnector(pid_t pid, const OwnerRule& rule);

struct ConnectorScan {
  std::vector<pid_t> ours;     // ascending
  std::vector<pid_t> foreign;  // other users' connectors, ascending
};

// Every live connector on the machine but the panel's own process, sorted by owner.
// Empty when /proc cannot be read.
ConnectorScan ScanConnectors(const OwnerRule& rule);

}  // namespace qv::connector
