#include "connector/process_scan.h"

#include <dirent.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "core/file.h"

namespace qv::connector {

namespace {

constexpr std::string_view kProgram = "cloudflared";
constexpr std::string_view kDeleted = " (deleted)";
constexpr size_t kCommLength = 15;  // the kernel keeps this much of a command name

std::string ProcPath(pid_t pid, const char* name) {
  return "/proc/" + std::to_string(pid) + "/" + name;
}

// The whole of /proc/<pid>/<name>; nullopt when it cannot be read (the process may
// end while it is read).
std::optional<std::string> ReadProcFile(pid_t pid, const char* name) {
  return ReadWholeFile(ProcPath(pid, name));
}

// The state letter of /proc/<pid>/stat: the field after the parenthesised command name,
// which itself may hold spaces and parentheses.
char ProcessState(pid_t pid) {
  auto stat = ReadProcFile(pid, "stat");
  if (!stat) return '\0';
  size_t close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return '\0';
  return (*stat)[close + 2];
}

bool Exists(pid_t pid) {
  const char state = ProcessState(pid);
  return state != '\0' && state != 'Z' && state != 'X';
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool NamesConnector(std::string_view path) { return BaseName(path).starts_with(kProgram); }

// The executable's path; an executable replaced since it started keeps its old path.
std::string ReadExe(pid_t pid) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(ProcPath(pid, "exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return "";
  std::string exe(buf, static_cast<size_t>(n));
  if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

// The effective user id from the "Uid:" line of /proc/<pid>/status (real, effective,
// saved, file system).
std::optional<uid_t> ReadEffectiveUid(pid_t pid) {
  auto status = ReadProcFile(pid, "status");
  if (!status) return std::nullopt;
  const size_t line = status->find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  const char* p = status->data() + line + 5;
  const char* end = status->data() + status->size();
  uid_t ids[2] = {};
  for (uid_t& id : ids) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    auto [next, ec] = std::from_chars(p, end, id);
    if (ec != std::errc()) return std::nullopt;
    p = next;
  }
  return ids[1];
}

std::vector<std::string> SplitCmdline(const std::string& cmdline) {
  std::vector<std::string> argv;
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return argv;
}

// Everything ClassifyConnector needs, or nullopt for a process that cannot be a
// connector, known before its status is read.
std::optional<ProcessFacts> ReadFacts(pid_t pid) {
  ProcessFacts facts;
  facts.exe = ReadExe(pid);
  auto comm = ReadProcFile(pid, "comm");
  if (!comm) return std::nullopt;
  while (!comm->empty() && comm->back() == '\n') comm->pop_back();
  facts.comm = std::move(*comm);
  // A connector binary or script carries its name in one of these; when the executable
  // cannot be read, argv[0] may be all there is.
  if (!NamesConnector(facts.exe) && !facts.comm.starts_with(kProgram) && !facts.exe.empty()) {
    return std::nullopt;
  }
  auto cmdline = ReadProcFile(pid, "cmdline");
  auto euid = ReadEffectiveUid(pid);
  if (!cmdline || !euid) return std::nullopt;
  facts.argv = SplitCmdline(*cmdline);
  facts.euid = *euid;
  return facts;
}

// The connector program `facts` runs: its executable, or the script the interpreter
// runs; "" when neither is a connector.
std::string ConnectorProgram(const ProcessFacts& facts) {
  if (NamesConnector(facts.exe)) return facts.exe;
  if (facts.argv.size() >= 2 && NamesConnector(facts.argv[1]) &&
      facts.comm == BaseName(facts.argv[1]).substr(0, kCommLength)) {
    return facts.argv[1];
  }
  return "";
}

}  // namespace

bool ProcessAlive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0 && Exists(pid); }

std::optional<ConnectorOwner> ClassifyConnector(const ProcessFacts& facts, const OwnerRule& rule) {
  if (facts.exe.empty()) {
    // Another user's process, hidden from a panel that is not root: listed by name only.
    const bool named = facts.comm.starts_with(kProgram) ||
                       (!facts.argv.empty() && NamesConnector(facts.argv.front()));
    if (!named || facts.euid == rule.self) return std::nullopt;
    return ConnectorOwner::kForeign;
  }
  if (ConnectorProgram(facts).empty()) return std::nullopt;
  if (facts.euid == rule.self) return ConnectorOwner::kOurs;
  const auto& known = rule.known_programs;
  if (rule.self == 0 && std::find(known.begin(), known.end(), facts.exe) != known.end()) {
    return ConnectorOwner::kOurs;
  }
  return ConnectorOwner::kForeign;
}

std::optional<ConnectorOwner> InspectConnector(pid_t pid, const OwnerRule& rule) {
  auto facts = ReadFacts(pid);
  if (!facts || !Exists(pid)) return std::nullopt;
  auto owner = ClassifyConnector(*facts, rule);
  if (owner == ConnectorOwner::kOurs && !ProcessAlive(pid)) return std::nullopt;
  return owner;
}

bool IsOurConnector(pid_t pid, const OwnerRule& rule) {
  return pid > 0 && InspectConnector(pid, rule) == ConnectorOwner::kOurs;
}

ConnectorScan ScanConnectors(const OwnerRule& rule) {
  ConnectorScan scan;
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return scan;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name(entry->d_name);
    pid_t pid = 0;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid < 1 || pid == self) continue;
    auto owner = InspectConnector(pid, rule);
    if (owner == ConnectorOwner::kOurs) scan.ours.push_back(pid);
    if (owner == ConnectorOwner::kForeign) scan.foreign.push_back(pid);
  }
  ::closedir(dir);
  std::sort(scan.ours.begin(), scan.ours.end());
  std::sort(scan.foreign.begin(), scan.foreign.end());
  return scan;
}

}  // namespace qv::connector
