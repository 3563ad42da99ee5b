// The connector manager: finds, installs, starts, watches and stops the local
// cloudflared for the panel's tunnel.
//
// Its files live in the data directory: "bin/cloudflared" (the panel's own copy),
// "bin/cloudflared.tmp" (a download in progress), "cloudflared.pid" and
// "cloudflared.log". A connector the panel starts runs in a session of its own, so it
// outlives the panel; the next panel finds it again through the pid file.
//
// Every method is thread-safe. `mu` guards the child handle only; Start holds it from
// after installation until the child is recorded, so concurrent starts launch at most
// one connector. Status reads take no lock beyond brief reads of the child handle and
// the version cache.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/clock.h"
#include "connector/connector_status.h"
#include "connector/launcher.h"
#include "connector/platform.h"
#include "connector/process_scan.h"
#include "connector/release_transport.h"
#include "core/error.h"

namespace qv::connector {

inline constexpr char kDefaultReleaseAPIBase[] = "https://api.github.com";

// Everything the manager takes from the outside world; each empty member gets the real
// thing, so production code passes nothing and tests replace what they need.
struct ManagerOptions {
  std::shared_ptr<Launcher> launcher;
  std::shared_ptr<ReleaseTransport> transport;
  std::shared_ptr<Clock> clock;
  // Scheme and host of the release metadata; QUORV_RELEASE_API_BASE, else GitHub's API.
  std::string release_api_base;
  std::optional<Platform> platform;
  // PATH and HOME as Find sees them; read from the environment when not given.
  std::optional<std::string> path_env;
  std::optional<std::string> home_env;
  // The fixed directories tried after PATH and before the home directory.
  std::optional<std::vector<std::string>> system_dirs;
  // How long the "version" command may run before it is killed and reported as "".
  std::chrono::milliseconds version_limit{10'000};
  // How long Status reuses its last scan of /proc for connectors. Start and Stop make
  // the next Status scan afresh.
  std::chrono::milliseconds scan_reuse{1000};
};

struct Found {
  std::string path;
  std::string source;  // "local" or "system"
};

struct RunningConnector {
  pid_t pid = 0;
  std::string managed_by;  // "panel" or "external"
};

struct InstallRunResult {
  ConnectorStatus status;  // filled in on failure too
  qv::Status result;
};

class Manager {
 public:
  // `data_dir` is absolute. No process is attached yet.
  explicit Manager(std::string data_dir, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The panel's copy first (when executable), then PATH, then the fixed list, passing
  // over any the panel may not run (trusted_executable.h). Fails with "隧道程序未安装",
  // or, when every one found was passed over, with the first one's reason.
  [[nodiscard]] Result<Found> Find() const;
  // The trimmed first line of `path version`; "" when it cannot be run, may not be run,
  // exits non-zero or overruns its time limit. Remembered by path, size and
  // modification time, so the command runs again only when the file changed.
  std::string Version(const std::string& path);
  // Find, else download the release asset for this platform and Find again. Downloads
  // run one at a time; a second caller waits and then finds the first one's copy. A
  // connector that is there but may not be run is reported, not replaced.
  [[nodiscard]] Result<Found> EnsureInstalled();

  // The whole local picture; never fails. Connectors started outside the panel show
  // within ManagerOptions::scan_reuse; ones that ended are never reported.
  ConnectorStatus Status();
  // The panel's connector (its child or the pid file's process) as "panel", else the
  // first scanned connector of the panel's own (process_scan.h) as "external"; nullopt
  // when none runs. Other users' connectors never count.
  std::optional<RunningConnector> AlreadyRunning();
  // Starts the connector with the trimmed `token` unless one already runs. Fails with
  // "缺少隧道 Token，请先添加映射或配置凭证以创建隧道", the installation's error, the
  // log file's error or "启动隧道程序失败: <cause>".
  [[nodiscard]] qv::Status Start(std::string_view token);
  // SIGKILL to the panel's child, SIGTERM to the pid file's connector and to every
  // scanned connector of the panel's own; removes the pid file. Other users' connectors
  // are left alone. Returns the last signal failure, if any.
  [[nodiscard]] qv::Status Stop();
  // EnsureInstalled, Start, a short pause, then the status.
  InstallRunResult InstallAndRun(std::string_view token);

  std::string binDir() const;
  std::string localBin() const;
  std::string logFile() const;
  std::string pidFile() const;

 private:
  struct Child;
  struct Shared;

  [[nodiscard]] qv::Status download();
  // Downloads `url` into `dest`, refusing an answer longer than `max_bytes`.
  [[nodiscard]] qv::Status fetchAsset(const std::string& url, std::uint64_t max_bytes,
                                      const std::string& dest);
  std::optional<pid_t> runningPID();
  std::optional<pid_t> aliveFromPIDFile();
  // ScanConnectors, or the last one's pids that are still connectors while it is
  // younger than scan_reuse and no Start or Stop came after it.
  ConnectorScan recentConnectorScan();
  void forgetConnectorScan();
  // The panel's effective user, and when that is root the connector paths it knows:
  // its own copy and every place Find looks, symbolic links resolved.
  OwnerRule ownerRule() const;
  std::vector<std::string> commonCloudflaredPaths() const;
  // "<dir>/cloudflared" for every absolute directory of PATH, in order.
  std::vector<std::string> pathCandidates() const;
  // Every executable file named cloudflared where Find looks, in Find's order.
  std::vector<Found> candidates() const;

  const std::string data_dir_;
  const ManagerOptions options_;
  const Platform platform_;
  // The child handle and everything its waiter thread needs; shared with the waiters so
  // they never outlive what they touch.
  std::shared_ptr<Shared> shared_;
  std::mutex install_mu_;  // held for the whole of a download, so two never share the .tmp

  struct VersionEntry {
    off_t size = 0;
    int64_t mtime_ns = 0;
    std::string version;
  };
  // Guards the scan_ members; held through a scan, so readers arriving meanwhile use it
  // rather than scanning /proc each.
  std::mutex scan_mu_;
  std::optional<std::chrono::steady_clock::time_point> scan_at_;  // nullopt: scan again
  ConnectorScan scan_;

  std::mutex version_mu_;  // guards versions_
  std::map<std::string, VersionEntry> versions_;
};

}  // namespace qv::connector
