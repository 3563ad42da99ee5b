/*
 * Starts child processes with posix_spawn, and waits for and signals them. A spawn request is
 * turned into descriptor actions, signal settings, arguments and an environment, which are applied
 * before the new program runs. RunCaptured builds on the launcher interface: it gives the child a
 * pipe for its output, reads until the pipe closes or the time is up, then reaps the child. Each
 * successful spawn needs a matching wait, or the ended child remains as a zombie.
 */
#include "connector/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

extern char** environ;

namespace qv::connector {

namespace {

// The panel's environment with `overrides` put in place of any variable of that name.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::map<std::string, std::string> names;
  for (const auto& [k, v] : overrides) names[k] = v;
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    // An entry without "=" is compared whole, since find then returns npos.
    const std::string name(entry.substr(0, entry.find('=')));
    if (!names.contains(name)) env.emplace_back(entry);
  }
  for (const auto& [k, v] : overrides) env.push_back(k + "=" + v);
  return env;
}

// Owns the spawn attribute objects so every way out releases them.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Result<pid_t> SystemLauncher::Spawn(const SpawnRequest& request) {
  SpawnSetup setup;
  // The actions run in the order they are added, so output_fd is copied to 1 and 2 before the
  // closing of 3 and above would take it away.
  posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (request.output_fd >= 0) {
    posix_spawn_file_actions_adddup2(&setup.actions, request.output_fd, 1);
    posix_spawn_file_actions_adddup2(&setup.actions, request.output_fd, 2);
  } else {
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  // Listening sockets and the database must not live on in a connector that outlives
  // the panel, or a restarted panel could not bind its address again.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  // A blocked or ignored signal stays so across exec. The mask is emptied and three signals are
  // reset so that the panel's own handling does not stop the child from reacting to SIGTERM.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (request.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&setup.attr, flags);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &defaults);

  std::vector<std::string> argv_text = {request.path};
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<std::string> env_text = BuildEnvironment(request.env);
  std::vector<char*> argv, envp;
  // These pointers refer into argv_text and env_text, which must stay unchanged until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, request.path.c_str(), &setup.actions, &setup.attr, argv.data(),
                       envp.data());
  // posix_spawn returns the error number itself; errno is not the place to look.
  if (rc != 0) return Fail(std::strerror(rc));
  return pid;
}

int SystemLauncher::Wait(pid_t pid) {
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid, &status, 0);
    if (got == pid) return status;
    if (got < 0 && errno != EINTR) return -1;
  }
}

qv::Status SystemLauncher::Signal(pid_t pid, int signal) {
  if (::kill(pid, signal) != 0) return Fail(std::strerror(errno));
  return {};
}

Result<RunOutput> RunCaptured(Launcher& launcher, const std::string& path,
                              const std::vector<std::string>& args, std::chrono::milliseconds limit,
                              size_t max_output) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(std::strerror(errno));
  // The parent's copy of the write end is closed right after this, or the read below would not see
  // end of file when the child exits.
  auto pid = launcher.Spawn({path, args, {}, fds[1], false});
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(pid.error());
  }
  RunOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout goes back to the top, where the deadline test records it as timed_out.
    if (ready <= 0) continue;
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // every writer closed: the program is done or detached its output
    // With a limit of 65536 and 65000 bytes held, 536 more are kept. Further output is read and
    // dropped, so the child does not block on a full pipe.
    const size_t room = max_output - std::min(max_output, out.output.size());
    out.output.append(buf, std::min(room, static_cast<size_t>(n)));
  }
  ::close(fds[0]);
  if (timed_out) (void)launcher.Signal(*pid, SIGKILL);
  // A killed child has to be reaped as well.
  const int status = launcher.Wait(*pid);
  if (!timed_out && status >= 0 && WIFEXITED(status)) out.exit_code = WEXITSTATUS(status);
  return out;
}

}  // namespace qv::connector
