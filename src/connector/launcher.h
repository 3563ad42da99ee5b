// Starting, waiting for and signalling processes: the one place the panel does so.
//
// The launcher is an interface so that tests can make a start, a wait or a signal fail
// on demand; SystemLauncher is the real one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace qv::connector {

struct SpawnRequest {
  std::string path;               // executable, run directly (no shell, no PATH search)
  std::vector<std::string> args;  // without argv[0], which is `path`
  // Added to (or replacing in) the panel's own environment.
  std::vector<std::pair<std::string, std::string>> env;
  int output_fd = -1;        // receives stdout and stderr; -1 for /dev/null
  bool new_session = false;  // detach from the panel's session and terminal signals
};

class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts the process with stdin from /dev/null and no other descriptor of the panel
  // inherited. Fails with the system's text when it cannot be started.
  [[nodiscard]] virtual Result<pid_t> Spawn(const SpawnRequest& request) = 0;
  // Blocks until `pid` (a child of this process) exits and reaps it; its wait status,
  // or -1 when it cannot be waited for.
  virtual int Wait(pid_t pid) = 0;
  // Sends `signal` to `pid`; fails with the system's text.
  [[nodiscard]] virtual qv::Status Signal(pid_t pid, int signal) = 0;
};

class SystemLauncher final : public Launcher {
 public:
  Result<pid_t> Spawn(const SpawnRequest& request) override;
  int Wait(pid_t pid) override;
  qv::Status Signal(pid_t pid, int signal) override;
};

struct RunOutput {
  int exit_code = -1;  // -1 when it did not exit normally (killed, timed out)
  std::string output;  // stdout and stderr together, at most `max_output` bytes
};

// Runs `path` with `args` and collects its output, killing it when it is still running
// after `limit`. Fails only when it cannot be started.
[[nodiscard]] Result<RunOutput> RunCaptured(Launcher& launcher, const std::string& path,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds limit,
                                            size_t max_output = 64 * 1024);

}  // namespace qv::connector
