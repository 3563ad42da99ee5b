#include "support/panel_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/build_paths.h"

namespace qv::testing {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// Follows the shell's convention: exit code 3 stays 3, and death by SIGKILL (9) becomes 137.
int DecodeStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// True when process `pid` holds a socket listening on TCP `port`. A readiness probe that
// is answered proves nothing alone: when another test's panel took the port first, it is
// that panel which answers, while this one is about to stop for want of the port.
bool ListensOn(pid_t pid, uint16_t port) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (const char* table : {"/net/tcp", "/net/tcp6"}) {
    std::ifstream in(proc + table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::strtoul(local.c_str() + colon + 1, nullptr, 16) == port) inodes.insert(inode);
    }
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.starts_with("socket:[") && inodes.contains(target.substr(8, target.size() - 9))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string PanelBinary() {
  const char* env = std::getenv("QUORVANE_BIN");
  return env != nullptr && *env != '\0' ? env : BuiltPanelPath();
}

PanelProcess::PanelProcess(PanelOptions options) {
  data_dir_ = options.data_dir.empty() ? tmp_.File("data") : options.data_dir;
  tls_ca_ = options.tls_ca;
  stderr_path_ = tmp_.File("stderr.log");
  // A free port can be taken by another process before the panel binds it (tests run side
  // by side); the panel then stops at once saying so, and starts again on another port.
  for (int attempt = 1;; ++attempt) {
    port_ = options.port != 0 ? options.port : FreePort();
    if (!Spawn(options) || !options.wait_ready || WaitReady()) return;
    // Retries only when this class chose the port and the child has ended with the bind error. A
    // fixed port, custom flags or a slow start fail at once; otherwise the third attempt is the
    // last.
    const bool port_taken = options.port == 0 && options.default_flags && !Running() &&
                            Stderr().find("address already in use") != std::string::npos;
    if (!port_taken || attempt == 3) {
      ADD_FAILURE() << "the panel did not become ready; its stderr:\n" << Stderr();
      return;
    }
    // Forget the ended child, or Running would go on reporting its stored status for the next one.
    pid_ = -1;
    exit_status_.reset();
  }
}

bool PanelProcess::Spawn(const PanelOptions& options) {
  std::vector<std::string> args = {PanelBinary()};
  if (options.default_flags) {
    args.insert(args.end(), {"-listen", "127.0.0.1:" + std::to_string(port_), "-data", data_dir_});
  }
  args.insert(args.end(), options.args.begin(), options.args.end());

  std::map<std::string, std::string> env = {{"HOME", tmp_.path()}, {"TMPDIR", tmp_.path()}};
  if (const char* path = std::getenv("PATH")) env["PATH"] = path;
  if (!options.admin_password.empty()) env["QUORV_ADMIN_PASSWORD"] = options.admin_password;
  // Applied last, so a test can override HOME, TMPDIR, PATH or the admin password.
  for (const auto& [k, v] : options.env) env[k] = v;

  std::vector<std::string> env_text;
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // The pointers refer into `args` and `env_text`, so both must be complete by now: growing either
  // could move its strings.
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, tmp_.File("stdout.log").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // O_TRUNC matters for retries: a bind error left from the previous attempt would otherwise be
  // found again.
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  // File actions run in the order added, so the logs are opened before the directory changes.
  posix_spawn_file_actions_addchdir_np(
      &actions, options.cwd.empty() ? tmp_.path().c_str() : options.cwd.c_str());
  int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself and does not report through errno.
  if (rc != 0) {
    pid_ = -1;
    ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
    return false;
  }
  return true;
}

PanelProcess::~PanelProcess() { Stop(); }

bool PanelProcess::Running() {
  if (pid_ < 0 || exit_status_) return false;
  int status = 0;
  // WNOHANG gives 0 while the child runs and its pid once it has ended. That second answer comes
  // only once, so the status is stored right away.
  pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    exit_status_ = DecodeStatus(status);
    return false;
  }
  return got == 0;
}

bool PanelProcess::WaitReady(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  HttpClient probe(port_, std::chrono::seconds(2));
  if (!tls_ca_.empty()) probe = probe.WithTls(tls_ca_);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!Running()) return false;
    if (probe.Get("/api/health").status == 200 && ListensOn(pid_, port_)) return true;
    std::this_thread::sleep_for(kPollInterval);
  }
  return false;
}

std::optional<int> PanelProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (Running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(kPollInterval);
  }
  return exit_status_;
}

bool PanelProcess::WaitForStderr(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Sampled before the file is read: if the child had already ended, the read sees all it wrote.
    // The other order could miss text written just before the exit.
    const bool running = Running();
    if (Stderr().find(text) != std::string::npos) return true;
    if (!running || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kPollInterval);
  }
}

void PanelProcess::Stop() {
  // Also keeps the kill away from a pid that was already reaped and may belong to another process
  // by now.
  if (!Running()) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  if (::waitpid(pid_, &status, 0) == pid_) exit_status_ = DecodeStatus(status);
}

std::string PanelProcess::Stderr() const { return ReadFileText(stderr_path_); }

bool HasLogPrefix(const std::string& line) {
  // "2026/01/02 03:04:05 "
  static constexpr char kShape[] = "dddd/dd/dd dd:dd:dd ";
  // sizeof counts the terminating NUL, so 21 - 1 = 20 characters are needed. Only the shape is
  // checked: "9999/99/99 99:99:99 " passes.
  if (line.size() < sizeof kShape - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kShape; ++i) {
    if (kShape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i]))
                         : line[i] != kShape[i]) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> PanelProcess::LogMessages() const {
  std::vector<std::string> out;
  std::istringstream in(Stderr());
  for (std::string line; std::getline(in, line);) {
    // 20 is the length of the prefix HasLogPrefix matched: "2026/01/02 03:04:05 ready" becomes
    // "ready".
    out.push_back(HasLogPrefix(line) ? line.substr(20) : line);
  }
  return out;
}

std::string LoginToken(const HttpClient& client, const std::string& username,
                       const std::string& password) {
  nlohmann::json body = {{"username", username}, {"password", password}};
  HttpResponse res = client.Post("/api/login", body.dump());
  EXPECT_EQ(res.status, 200) << "login as " << username << ": " << res.error << res.body;
  auto j = res.Json();
  // EXPECT_EQ does not stop the function, so the status is tested again. is_object comes first
  // because indexing other JSON types by key throws; a missing token reads as null and gives "".
  if (res.status != 200 || !j.is_object() || !j["token"].is_string()) return {};
  return j["token"];
}

}  // namespace qv::testing
