/*
 * Runs connector processes for tests and reads back what each run wrote into a shared record
 * directory. Start passes that directory in the environment and keeps the new pid in children_
 * until Exited reaps it. Runs started by other processes are known only from their files: Recorded
 * takes pids from the ".ready" names, and Args and Env read the files of one pid. Liveness is
 * judged through /proc, so this needs Linux. The destructor uses both sources, the records and
 * children_, to end what is left.
 */
#include "support/fake_connector.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/eventually.h"

// POSIX has programs declare this variable themselves.
extern char** environ;

namespace qv::testing {

namespace {

std::string ProcText(pid_t pid, const char* name) {
  return ReadFileText("/proc/" + std::to_string(pid) + "/" + name);
}

// Undoes the single quoting of "export -p": 'it'\''s' -> it's.
std::string Unquote(std::string_view v) {
  std::string out;
  bool quoted = false;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\'') {
      // A backslash escapes the next character only outside quotes. Inside them it is ordinary
      // text, so 'a\b' keeps its backslash.
      quoted = !quoted;
    } else if (!quoted && v[i] == '\\' && i + 1 < v.size()) {
      out.push_back(v[++i]);
    } else {
      out.push_back(v[i]);
    }
  }
  return out;
}

}  // namespace

std::string FakeConnectors::Bytes() { return ReadFileText(FakeConnectorSource()); }

FakeConnectors::FakeConnectors() {
  if (::mkfifo(records_.File("hold").c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo failed";
}

FakeConnectors::~FakeConnectors() {
  // Recorded pids may belong to processes that ended long ago, so each is checked before the kill.
  // The record directory is still there, because members are destroyed only after this body.
  for (pid_t pid : Recorded()) {
    if (IsFakeAlive(pid)) ::kill(pid, SIGKILL);
  }
  // An unreaped child keeps its pid, so no check is needed before this kill. Exited has already
  // removed the reaped ones.
  for (pid_t pid : children_) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  // Panel-started connectors are not our children; wait until they are really gone so
  // the next test's scan does not see them.
  for (pid_t pid : Recorded()) WaitGone(pid, std::chrono::seconds(10));
}

std::string FakeConnectors::InstallCopy(const std::string& directory) const {
  std::filesystem::create_directories(directory);
  // The file name matters: a process started from this copy takes it as its comm, which
  // IsFakeAlive compares.
  const std::string path = directory + "/cloudflared";
  EXPECT_TRUE(WriteFileText(path, Bytes()));
  ::chmod(path.c_str(), 0755);
  return path;
}

pid_t FakeConnectors::StartExternal(const std::string& program,
                                    const std::vector<std::string>& args) {
  return Start(program, args, std::nullopt);
}

pid_t FakeConnectors::StartExternalAs(uid_t uid, gid_t gid, const std::string& program,
                                      const std::vector<std::string>& args) {
  return Start(program, args, std::pair{uid, gid});
}

bool FakeConnectors::HandTo(uid_t uid, gid_t gid) const {
  // The FIFO is skipped when the directory cannot be handed over.
  return ::chown(dir().c_str(), uid, gid) == 0 &&
         ::chown(records_.File("hold").c_str(), uid, gid) == 0;
}

pid_t FakeConnectors::Start(const std::string& program, const std::vector<std::string>& args,
                            std::optional<std::pair<uid_t, gid_t>> as) {
  std::vector<std::string> argv_text = {program};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text = {"FAKE_CONNECTOR_DIR=" + dir()};
  for (char** e = environ; *e != nullptr; ++e) {
    // An inherited value is left out so that the child sees exactly one FAKE_CONNECTOR_DIR, the
    // one set above.
    if (!std::string_view(*e).starts_with("FAKE_CONNECTOR_DIR=")) env_text.emplace_back(*e);
  }
  std::vector<char*> argv, envp;
  // The pointers are taken only once both text vectors are complete, since growing a vector moves
  // its strings. It is also done before the fork, after which the child should not allocate
  // memory.
  for (auto& a : argv_text) argv.push_back(a.data());
  for (auto& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (as) {
    // posix_spawn cannot change the user: fork, and only system calls before exec.
    pid = ::fork();
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
      // The order is fixed: groups and gid must change while the process is still root, because
      // after setuid it may no longer do so. A failure here or in execve shows only as a child
      // that exits with 127.
      if (::setsid() < 0 || ::setgroups(0, nullptr) != 0 || ::setgid(as->second) != 0 ||
          ::setuid(as->first) != 0) {
        ::_exit(127);
      }
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
  } else {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child leads a new session, as setsid does in the other branch, so signals sent to the
    // test's process group do not reach it.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    if (posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data()) != 0) {
      pid = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  // A failed start must not enter children_: with pid -1, the destructor's kill would signal every
  // process it is permitted to.
  if (pid < 0) {
    ADD_FAILURE() << "cannot start " << program;
    return -1;
  }
  children_.push_back(pid);
  return pid;
}

bool FakeConnectors::Exited(pid_t pid) {
  auto it = std::find(children_.begin(), children_.end(), pid);
  // A pid that is not in the list was already reaped or never started here, so asking again after
  // the end still gives true.
  if (it == children_.end()) return true;
  // With WNOHANG, waitpid returns 0 while the child is running, which counts as not ended.
  if (::waitpid(pid, nullptr, WNOHANG) != pid) return false;
  children_.erase(it);
  return true;
}

bool FakeConnectors::End(pid_t pid, std::chrono::milliseconds timeout) {
  ::kill(pid, SIGTERM);
  // Exited also reaps the child and forgets its pid, so after success the destructor does not
  // signal it again.
  return Eventually([&] { return Exited(pid); }, timeout);
}

std::vector<pid_t> FakeConnectors::Recorded() const {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir(), ec)) {
    const std::string name = entry.path().filename();
    // stoi stops at the dot, so "123.ready" gives 123. A directory that cannot be opened yields an
    // empty list.
    if (name.ends_with(".ready")) pids.push_back(std::stoi(name));
  }
  std::sort(pids.begin(), pids.end());
  return pids;
}

bool FakeConnectors::WaitForRecords(size_t n, std::chrono::milliseconds timeout) const {
  // Runs that have since ended count too, because Recorded looks at files and not at processes.
  return Eventually([&] { return Recorded().size() >= n; }, timeout);
}

std::vector<std::string> FakeConnectors::Args(pid_t pid) const {
  std::vector<std::string> args;
  std::istringstream in(ReadFileText(records_.File(std::to_string(pid) + ".args")));
  // Empty lines are kept, so an empty argument holds its place.
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::map<std::string, std::string> FakeConnectors::Env(pid_t pid) const {
  std::map<std::string, std::string> env;
  std::istringstream in(ReadFileText(records_.File(std::to_string(pid) + ".env")));
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("export ")) continue;
    line = line.substr(7);
    // The split is at the first '=', so export A='x=y' gives A the value x=y. A line that only
    // exports a name has no '=' and is skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    env[line.substr(0, eq)] = Unquote(std::string_view(line).substr(eq + 1));
  }
  return env;
}

bool FakeConnectors::IsFakeAlive(pid_t pid) {
  // Signal 0 only probes whether the process exists. Zero and negative pids are refused first
  // because kill would take them as process groups.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  const std::string stat = ProcText(pid, "stat");
  // The name in parentheses may itself contain ')', so the last one is searched. In "12
  // (cloudflared) S 1" the state letter is two places after it.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z')
    return false;
  // The kernel ends comm with a newline, so it is part of the comparison. This check keeps a
  // reused pid from passing as a connector.
  return ProcText(pid, "comm") == "cloudflared\n";
}

bool FakeConnectors::WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  return Eventually([&] { return !IsFakeAlive(pid); }, timeout);
}

}  // namespace qv::testing
