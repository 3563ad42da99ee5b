// The fake connector program (tests/fakes/cloudflared) from a test's side: a record
// directory that its runs write to, copies of the program placed where the panel looks,
// processes started by the test itself, and an end to every one of them.
//
// Every connector that ran with this directory, and every process the test started
// through it, is killed by pid (after checking the pid still names that program) when
// the object goes away, also when the test failed halfway.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace qv::testing {

class FakeConnectors {
 public:
  FakeConnectors();  // makes the record directory and its FIFO
  ~FakeConnectors();
  FakeConnectors(const FakeConnectors&) = delete;
  FakeConnectors& operator=(const FakeConnectors&) = delete;

  // The value for FAKE_CONNECTOR_DIR.
  const std::string& dir() const { return records_.path(); }
  // Copies the fake to `directory`/cloudflared (creating the directory), mode 0755.
  std::string InstallCopy(const std::string& directory) const;
  // The fake's bytes, as a release asset would carry them.
  static std::string Bytes();

  // Starts `program` with `args` as a child of the test, in a session of its own, with
  // FAKE_CONNECTOR_DIR set; ended (and reaped) by the destructor or by End.
  pid_t StartExternal(const std::string& program, const std::vector<std::string>& args);
  // StartExternal, but the process runs as `uid`:`gid` with no supplementary groups;
  // the test must run as root. For a fake connector that is to record itself, hand the
  // record directory to that user first (HandTo).
  pid_t StartExternalAs(uid_t uid, gid_t gid, const std::string& program,
                        const std::vector<std::string>& args);
  // Gives the record directory and its FIFO to `uid`:`gid`.
  bool HandTo(uid_t uid, gid_t gid) const;
  // SIGTERM to a process started by StartExternal, then waits for it; true when it
  // ended within `timeout`.
  bool End(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // True once the child started by StartExternal has ended (it is reaped then).
  bool Exited(pid_t pid);

  // Pids of the fake connector runs that finished recording, ascending.
  std::vector<pid_t> Recorded() const;
  // Waits until at least `n` runs have recorded; false on timeout.
  bool WaitForRecords(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::vector<std::string> Args(pid_t pid) const;
  // The run's environment as NAME -> value (from its "export -p" lines).
  std::map<std::string, std::string> Env(pid_t pid) const;

  // True while `pid` is a live, non-zombie process of the fake connector.
  static bool IsFakeAlive(pid_t pid);
  // Polls until `pid` is no longer a live fake connector; false on timeout.
  static bool WaitGone(pid_t pid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  TempDir records_;
  // StartExternal with credentials to switch to before the program runs.
  pid_t Start(const std::string& program, const std::vector<std::string>& args,
              std::optional<std::pair<uid_t, gid_t>> as);

  std::vector<pid_t> children_;  // started by the test, still to be reaped
};

}  // namespace qv::testing
