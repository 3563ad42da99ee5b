// The manager's files, and running, watching and stopping the connector.
#include "connector/manager.h"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "connector/process_scan.h"
#include "core/messages.h"
#include "core/text.h"

namespace qv::connector {

namespace {

constexpr auto kSettlePause = std::chrono::milliseconds(400);

std::string ReleaseBase(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("QUORV_RELEASE_API_BASE");
  std::string base = env != nullptr && *env != '\0' ? env : kDefaultReleaseAPIBase;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

ManagerOptions WithDefaults(ManagerOptions o) {
  if (!o.launcher) o.launcher = std::make_shared<SystemLauncher>();
  if (!o.transport) o.transport = std::make_shared<CurlReleaseTransport>();
  if (!o.clock) o.clock = std::make_shared<SystemClock>();
  o.release_api_base = ReleaseBase(o.release_api_base);
  return o;
}

// The pid a pid file holds: its trimmed text as a positive decimal; nullopt otherwise.
std::optional<pid_t> ReadPIDFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text = TrimSpace(std::string(std::istreambuf_iterator<char>(in), {}));
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return std::nullopt;
  return pid;
}

// Written whole under another name and renamed, so a reader never sees half a number.
void WritePIDFile(const std::string& path, pid_t pid) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return;
  const std::string text = std::to_string(pid);
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (::close(fd) == 0 && written && ::rename(tmp.c_str(), path.c_str()) == 0) return;
  ::unlink(tmp.c_str());
}

}  // namespace

// The connector this panel process started and has not yet seen exit.
struct Manager::Child {
  pid_t pid = 0;
  uint64_t generation = 0;  // tells apart children that happen to reuse a pid
};

struct Manager::Shared {
  std::shared_ptr<Launcher> launcher;
  std::string pid_file;
  std::mutex mu;  // guards cmd and next_generation
  std::optional<Child> cmd;
  uint64_t next_generation = 1;
};

Manager::Manager(std::string data_dir, ManagerOptions options)
    : data_dir_(std::move(data_dir)),
      options_(WithDefaults(std::move(options))),
      platform_(options_.platform ? *options_.platform : BuildPlatform()),
      shared_(std::make_shared<Shared>()) {
  shared_->launcher = options_.launcher;
  shared_->pid_file = pidFile();
}

Manager::~Manager() = default;

std::string Manager::binDir() const { return data_dir_ + "/bin"; }
std::string Manager::localBin() const { return binDir() + "/cloudflared"; }
std::string Manager::logFile() const { return data_dir_ + "/cloudflared.log"; }
std::string Manager::pidFile() const { return data_dir_ + "/cloudflared.pid"; }

std::optional<pid_t> Manager::aliveFromPIDFile() {
  auto pid = ReadPIDFile(pidFile());
  if (!pid) return std::nullopt;
  if (IsOurConnector(*pid, ownerRule())) return pid;
  // Gone, or the number now belongs to another program: the file is stale.
  ::unlink(pidFile().c_str());
  return std::nullopt;
}

std::optional<pid_t> Manager::runningPID() {
  std::optional<pid_t> child;
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->cmd) child = shared_->cmd->pid;
  }
  if (child && ProcessAlive(*child)) return child;
  return aliveFromPIDFile();
}

std::optional<RunningConnector> Manager::AlreadyRunning() {
  if (auto pid = runningPID()) return RunningConnector{*pid, "panel"};
  auto scanned = ScanConnectors(ownerRule()).ours;
  if (!scanned.empty()) return RunningConnector{scanned.front(), "external"};
  return std::nullopt;
}

OwnerRule Manager::ownerRule() const {
  OwnerRule rule{::geteuid(), {}};
  if (rule.self != 0) return rule;
  std::vector<std::string> paths = {localBin()};
  for (const auto& list : {pathCandidates(), commonCloudflaredPaths()}) {
    paths.insert(paths.end(), list.begin(), list.end());
  }
  // The kernel reports a process's executable with every link resolved.
  for (const auto& path : paths) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) != nullptr) rule.known_programs.emplace_back(resolved);
  }
  return rule;
}

ConnectorScan Manager::recentConnectorScan() {
  const OwnerRule rule = ownerRule();
  std::lock_guard lock(scan_mu_);
  const auto now = std::chrono::steady_clock::now();
  if (scan_at_ && now - *scan_at_ < options_.scan_reuse) {
    // A handful of pids to confirm instead of every process on the machine.
    ConnectorScan alive;
    for (pid_t pid : scan_.ours) {
      if (InspectConnector(pid, rule) == ConnectorOwner::kOurs) alive.ours.push_back(pid);
    }
    for (pid_t pid : scan_.foreign) {
      if (InspectConnector(pid, rule) == ConnectorOwner::kForeign) alive.foreign.push_back(pid);
    }
    return alive;
  }
  scan_ = ScanConnectors(rule);
  scan_at_ = now;
  return scan_;
}

void Manager::forgetConnectorScan() {
  std::lock_guard lock(scan_mu_);
  scan_at_.reset();
}

ConnectorStatus Manager::Status() {
  ConnectorStatus s;
  s.os = platform_.os;
  s.arch = platform_.arch;
  if (auto found = Find()) {
    s.installed = true;
    s.path = found->path;
    s.source = found->source;
    s.version = Version(found->path);
  }
  const auto [scanned, foreign] = recentConnectorScan();
  s.foreign_pids = foreign;
  if (auto pid = runningPID()) {
    s.running = true;
    s.pid = *pid;
    s.managed_by = "panel";
    if (scanned.size() > 1) s.external_pids = scanned;
  } else if (!scanned.empty()) {
    s.running = true;
    s.pid = scanned.front();
    s.managed_by = "external";
    s.external_pids = scanned;
  }
  return s;
}

qv::Status Manager::Start(std::string_view raw_token) {
  const std::string token = TrimSpace(raw_token);
  if (token.empty()) return Fail(msg::kConnectorTokenMissing);
  if (AlreadyRunning()) return {};
  auto found = EnsureInstalled();
  if (!found) return std::unexpected(found.error());

  std::lock_guard lock(shared_->mu);
  // The same checks again under the lock: of concurrent starts only the first launches.
  if (shared_->cmd && ProcessAlive(shared_->cmd->pid)) return {};
  if (aliveFromPIDFile() || !ScanConnectors(ownerRule()).ours.empty()) return {};

  int log = ::open(logFile().c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return Fail(std::strerror(errno));
  // The token travels in the environment: any local user can read a command line.
  auto pid = shared_->launcher->Spawn({found->path,
                                       {"tunnel", "--no-autoupdate", "run"},
                                       {{"TUNNEL_TOKEN", token}},
                                       log,
                                       /*new_session=*/true});
  ::close(log);
  if (!pid) return Fail(Error::Wrap(msg::kConnectorStartFailed, pid.error()));
  const Child child{*pid, shared_->next_generation++};
  shared_->cmd = child;
  WritePIDFile(pidFile(), child.pid);
  forgetConnectorScan();

  // The waiter is the only place the child is reaped; it owns a share of the state so
  // it may outlive the manager.
  std::thread([shared = shared_, child] {
    shared->launcher->Wait(child.pid);
    std::lock_guard lock(shared->mu);
    if (shared->cmd && shared->cmd->generation == child.generation) shared->cmd.reset();
    // A later connector may own the pid file by now; only this child's record goes.
    if (ReadPIDFile(shared->pid_file) == child.pid) ::unlink(shared->pid_file.c_str());
  }).detach();
  return {};
}

qv::Status Manager::Stop() {
  std::lock_guard lock(shared_->mu);
  qv::Status result;
  if (shared_->cmd) {
    result = shared_->launcher->Signal(shared_->cmd->pid, SIGKILL);
    shared_->cmd.reset();
  }
  const OwnerRule rule = ownerRule();
  if (auto pid = ReadPIDFile(pidFile()); pid && IsOurConnector(*pid, rule)) {
    (void)shared_->launcher->Signal(*pid, SIGTERM);
  }
  ::unlink(pidFile().c_str());
  for (pid_t pid : ScanConnectors(rule).ours) {
    auto sent = shared_->launcher->Signal(pid, SIGTERM);
    // A connector that ended between the scan and the signal is already what we want.
    if (!sent && ProcessAlive(pid)) result = sent;
  }
  forgetConnectorScan();
  return result;
}

InstallRunResult Manager::InstallAndRun(std::string_view token) {
  auto found = EnsureInstalled();
  if (!found) return {Status(), std::unexpected(found.error())};
  if (auto started = Start(token); !started) {
    ConnectorStatus s = Status();
    s.path = found->path;
    s.source = found->source;
    return {s, started};
  }
  options_.clock->SleepFor(kSettlePause);
  ConnectorStatus s = Status();
  s.path = found->path;
  if (s.source.empty()) s.source = found->source;
  return {s, {}};
}

}  // namespace qv::connector
