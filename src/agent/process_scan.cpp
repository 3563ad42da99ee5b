/*
 * Finds connector processes by listing the numeric entries of /proc and putting each through two
 * tests: is it alive, and does its name fit. Nothing is cached, so an answer holds only for the
 * moment it was read, and a process that vanishes between reads simply drops out.
 */
#include "agent/process_scan.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "core/file.h"

namespace qv::agent {

namespace {

constexpr std::string_view kProgram = "cloudflared";

// The whole of /proc/<pid>/<name>; nullopt when it cannot be read (the process may
// end while it is read).
std::optional<std::string> ReadProcFile(pid_t pid, const char* name) {
  return ReadWholeFile("/proc/" + std::to_string(pid) + "/" + name);
}

// The state letter of /proc/<pid>/stat: the field after the parenthesised command name,
// which itself may hold spaces and parentheses.
char ProcessState(pid_t pid) {
  auto stat = ReadProcFile(pid, "stat");
  if (!stat) return '\0';
  // Searching from the end skips parentheses inside the name: in "7 (a) b) S 1" the last one is at
  // index 7, so the state is at index 9.
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '\0';
  return (*stat)[close + 2];
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool processAlive(pid_t pid) {
  // Zero and negative values make kill address process groups, so they are refused before the
  // call.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const char state = ProcessState(pid);
  // An unreadable stat gives '\0', which leaves the answer of signal 0 standing.
  return state != 'Z' && state != 'X';
}

bool LooksLikeConnector(std::string_view comm, const std::vector<std::string>& argv) {
  if (comm.starts_with(kProgram)) return true;
  return !argv.empty() && BaseName(argv.front()).starts_with(kProgram);
}

bool IsConnectorProcess(pid_t pid) {
  if (!processAlive(pid)) return false;
  auto comm = ReadProcFile(pid, "comm");
  auto cmdline = ReadProcFile(pid, "cmdline");
  if (!comm || !cmdline) return false;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  std::vector<std::string> argv;
  // Words end in NUL: "a\0b\0" gives "a" and "b", with no empty word after the last NUL. An empty
  // cmdline gives an empty argv.
  for (size_t start = 0; start < cmdline->size();) {
    size_t end = cmdline->find('\0', start);
    if (end == std::string::npos) end = cmdline->size();
    argv.push_back(cmdline->substr(start, end - start));
    start = end + 1;
  }
  return LooksLikeConnector(*comm, argv);
}

std::vector<pid_t> listCloudflaredPIDs() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return pids;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be digits, so "self" and "12x" are skipped.
    if (ec != std::errc() || end != name.data() + name.size() || pid < 1 || pid == self) continue;
    if (IsConnectorProcess(pid)) pids.push_back(pid);
  }
  ::closedir(dir);
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace qv::agent
