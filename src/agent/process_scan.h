// Which processes on this machine are connectors, read straight from /proc.
//
// A process counts as a connector when the program it runs is named cloudflared: the
// kernel's command name or the last element of argv[0] starts with "cloudflared". A
// viewer of the log file ("less cloudflared.log") is therefore not one, and a pid that
// was reused by some other program is never taken for the connector.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv::agent {

// True when `pid` > 0 names a process that exists, is not a zombie, and that the panel
// may signal (signal 0 succeeds).
bool processAlive(pid_t pid);

// The naming rule above, given the kernel's command name and the command line's words.
bool LooksLikeConnector(std::string_view comm, const std::vector<std::string>& argv);

// True when `pid` is alive and looks like a connector.
bool IsConnectorProcess(pid_t pid);

// Every live connector process the panel may signal, in ascending pid order, leaving
// out the panel's own process. Empty when /proc cannot be read.
std::vector<pid_t> listCloudflaredPIDs();

}  // namespace qv::agent
