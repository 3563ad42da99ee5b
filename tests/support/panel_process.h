// The real panel executable as a child process: its own free port, its own data
// directory and a clean environment; stderr captured; killed and reaped on destruction.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/temp_dir.h"

namespace qv::testing {

// The panel executable under test: $QUORVANE_BIN when set, else the one built beside
// the tests.
std::string PanelBinary();

inline constexpr char kAdminPassword[] = "first-password";

struct PanelOptions {
  // Adds "-listen 127.0.0.1:<port> -data <data_dir>" in front of `args`. Turn off to
  // drive the command line entirely (then `port` must match whatever address is given).
  bool default_flags = true;
  std::vector<std::string> args;
  // Added to a minimal environment (PATH, HOME, TMPDIR); nothing of the test's own
  // environment leaks in, QUORV_* variables included.
  std::map<std::string, std::string> env;
  // Sent as QUORV_ADMIN_PASSWORD unless empty.
  std::string admin_password = kAdminPassword;
  // Defaults to "<temp dir>/data"; give the same directory to a second process to
  // restart on the same store.
  std::string data_dir;
  // Working directory of the child; defaults to the process's temp dir.
  std::string cwd;
  // 0 picks a free port.
  uint16_t port = 0;
  // Wait until GET /api/health answers 200 (or the process ends) before returning.
  bool wait_ready = true;
  // Set when the panel serves HTTPS: the certificate (PEM) that the readiness probe and
  // client() trust.
  std::string tls_ca;
};

class PanelProcess {
 public:
  explicit PanelProcess(PanelOptions options = {});
  ~PanelProcess();
  PanelProcess(const PanelProcess&) = delete;
  PanelProcess& operator=(const PanelProcess&) = delete;

  // Polls GET /api/health until it answers 200 and the port is this process's own; false
  // when the process ended first or `timeout` passed. The default is generous: a sanitized
  // build on a busy machine has been seen to need more than 20 s between its listening line
  // and its first answer.
  bool WaitReady(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits for the process to end; its exit status (128+signal when killed), or nullopt
  // when it is still running after `timeout`.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Kills (SIGKILL) and reaps the process if it still runs.
  void Stop();
  bool Running();

  // Waits until standard error holds `text`; false when the process ended without
  // writing it or `timeout` passed.
  bool WaitForStderr(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the process wrote to standard error so far.
  std::string Stderr() const;
  // Its stderr lines with the "YYYY/MM/DD HH:MM:SS " prefix removed (lines without one
  // are kept as they are).
  std::vector<std::string> LogMessages() const;

  uint16_t port() const { return port_; }
  // The process id while it runs (for signals); -1 before the start.
  pid_t pid() const { return pid_; }
  const std::string& data_dir() const { return data_dir_; }
  // The database file of the data directory.
  std::string db_path() const { return data_dir_ + "/quorvane.db"; }
  const std::string& dir() const { return tmp_.path(); }
  // A client of the panel, over HTTPS when the options named a certificate to trust.
  HttpClient client() const {
    return tls_ca_.empty() ? HttpClient(port_) : HttpClient(port_).WithTls(tls_ca_);
  }

 private:
  // Starts the process on port_; false (with a test failure) when it cannot be started.
  bool Spawn(const PanelOptions& options);

  TempDir tmp_;
  uint16_t port_ = 0;
  std::string tls_ca_;
  std::string data_dir_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

// Logs in with POST /api/login; the session token, or "" (with a test failure) when the
// login does not answer 200.
std::string LoginToken(const HttpClient& client, const std::string& username = "admin",
                       const std::string& password = kAdminPassword);

// True when `line` starts with "YYYY/MM/DD HH:MM:SS ".
bool HasLogPrefix(const std::string& line);

}  // namespace qv::testing
