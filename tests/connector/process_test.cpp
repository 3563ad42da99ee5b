// Running, recognising and stopping connectors with the real launcher and the fake
// connector program; faults through a launcher that fails on demand.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "connector/process_scan.h"
#include "connector_fixture.h"
#include "core/json.h"
#include "support/eventually.h"

namespace qv::connector {
namespace {

using testing::Eventually;
using testing::FakeConnectors;

constexpr char kToken[] = "eyJhIjoidHVubmVsLXRva2VuIn0";
// Passed as both the user id and the group id.
constexpr uid_t kNobody = 65534;

// The connectors of the test's own user.
std::vector<pid_t> OwnConnectors() { return ScanConnectors({::geteuid(), {}}).ours; }

// The real launcher, except where a test makes a call fail.
class FaultyLauncher final : public Launcher {
 public:
  Result<pid_t> Spawn(const SpawnRequest& request) override {
    // The connector itself is started with three arguments and is refused here. A request with at
    // most one argument still goes to the real launcher, so the fault hits the run and not such
    // shorter calls.
    if (fail_spawn && request.args.size() > 1) return Fail("no such file");
    return real_.Spawn(request);
  }
  // Waiting has no fault switch, so a child that was started can still be reaped while other calls
  // fail.
  int Wait(pid_t pid) override { return real_.Wait(pid); }
  qv::Status Signal(pid_t pid, int signal) override {
    // Fails before the real call, so the target receives nothing and keeps running.
    if (fail_signal) return Fail("operation not permitted");
    return real_.Signal(pid, signal);
  }
  // Atomic, so a test can flip the switches while other threads are using the launcher.
  std::atomic<bool> fail_spawn{false};
  std::atomic<bool> fail_signal{false};

 private:
  SystemLauncher real_;
};

class ProcessTest : public AgentTest {
 protected:
  // The manager, not the test, launches the program, so the record directory is handed over
  // through the environment and must be set before any start. The local copy lets Start find a
  // connector without a download.
  ProcessTest() {
    ::setenv("FAKE_CONNECTOR_DIR", connectors_.dir().c_str(), 1);
    InstallLocalFake();
  }
  std::string PidFileText() { return FileText(data_dir_ + "/cloudflared.pid"); }
  bool PidFileExists() { return Exists(data_dir_ + "/cloudflared.pid"); }
};

TEST_F(ProcessTest, StartRunsOneDetachedConnectorWithTheTokenInItsEnvironment) {
  auto manager = NewManager();
  EXPECT_EQ(manager->Start(" \t\n").error().text(),
            "缺少隧道 Token，请先添加映射或配置凭证以创建隧道");
  EXPECT_TRUE(connectors_.Recorded().empty());

  ASSERT_OK(manager->Start("  " + std::string(kToken) + "\n"));
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t pid = connectors_.Recorded().front();
  EXPECT_EQ(connectors_.Args(pid), (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
  EXPECT_EQ(connectors_.Env(pid)["TUNNEL_TOKEN"], kToken);
  EXPECT_EQ(PidFileText(), std::to_string(pid));
  EXPECT_EQ(Mode(data_dir_ + "/cloudflared.pid"), 0644u);
  EXPECT_EQ(Mode(data_dir_ + "/cloudflared.log"), 0644u);
  // Its own session: a Ctrl-C or SIGTERM meant for the panel does not reach it.
  EXPECT_EQ(::getsid(pid), pid);

  ConnectorStatus s = manager->Status();
  EXPECT_TRUE(s.installed);
  EXPECT_EQ(s.source, "local");
  EXPECT_EQ(s.version, "cloudflared version 2024.8.2 (built 2024-08-01-1409 UTC)");
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, pid);
  EXPECT_EQ(s.managed_by, "panel");
  EXPECT_TRUE(s.external_pids.empty());
  // Keys in the record's order; empty values left out.
  OrderedJson want = {{"installed", true},     {"path", data_dir_ + "/bin/cloudflared"},
                      {"version", s.version},  {"source", "local"},
                      {"running", true},       {"pid", pid},
                      {"managed_by", "panel"}, {"os", s.os},
                      {"arch", s.arch}};
  EXPECT_EQ(ToJson(s).Encode(), EncodeJson(want));

  // Starting again, also from many threads and other managers at once, starts nothing.
  std::vector<std::thread> threads;
  auto other = NewManager();
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { EXPECT_OK((i % 2 ? *manager : *other).Start(kToken)); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(connectors_.Recorded().size(), 1u);

  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(FakeConnectors::WaitGone(pid));
  EXPECT_FALSE(PidFileExists());
  EXPECT_FALSE(manager->Status().running);
}

TEST_F(ProcessTest, ConcurrentStartsFromAFreshStateLaunchOne) {
  auto manager = NewManager();
  std::vector<std::thread> threads;
  // Unlike the repeated starts above, no connector is running and no pid file exists yet, so all
  // eight calls compete for the first launch.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { EXPECT_OK(manager->Start(kToken)); });
  for (auto& t : threads) t.join();
  // Once the one launch has recorded itself, the connector runs nothing but shell
  // built-ins, so no short-lived child of it can show up in the scan.
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  // The scan counts live processes and the records count launches. A second connector that started
  // and quickly exited would show only in the records.
  EXPECT_EQ(OwnConnectors().size(), 1u);
  EXPECT_EQ(connectors_.Recorded().size(), 1u);
  ASSERT_OK(manager->Stop());
}

TEST_F(ProcessTest, ChildThatExitsIsReapedAndANewStartAppendsToTheLog) {
  auto manager = NewManager();
  ASSERT_OK(manager->Start(kToken));
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t first = connectors_.Recorded().front();
  // Known text at the start of the log shows whether the next Start appends or truncates:
  // truncation would lose this line.
  testing::WriteFileText(data_dir_ + "/cloudflared.log", "old output\n");
  ::kill(first, SIGTERM);  // exits by itself, as far as the manager knows
  // The waiter reaps it (no zombie) and removes its pid file.
  ASSERT_TRUE(Eventually([&] { return !PidFileExists(); }));
  // A zombie keeps its /proc entry until its parent waits for it, so a missing entry proves the
  // child was reaped and not merely ended.
  EXPECT_FALSE(Exists("/proc/" + std::to_string(first)));
  EXPECT_FALSE(manager->Status().running);

  ASSERT_OK(manager->Start(kToken));
  ASSERT_TRUE(connectors_.WaitForRecords(2));
  // The order of the records is not relied on: with first = 40, both {40, 52} and {52, 40} give
  // 52.
  const pid_t second = connectors_.Recorded().back() == first ? connectors_.Recorded().front()
                                                              : connectors_.Recorded().back();
  EXPECT_EQ(PidFileText(), std::to_string(second));
  EXPECT_TRUE(FileText(data_dir_ + "/cloudflared.log").starts_with("old output\n"));
  ASSERT_OK(manager->Stop());
}

TEST_F(ProcessTest, AConnectorFromAnEarlierPanelIsFoundThroughThePidFile) {
  {
    // The manager is destroyed at the end of this block, and the connector has to outlive it, as
    // it would when the panel restarts.
    auto earlier = NewManager();
    ASSERT_OK(earlier->Start(kToken));
  }
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t pid = connectors_.Recorded().front();
  auto later = NewManager();
  // This manager never launched anything; it can tell the connector is the panel's only from the
  // pid file its predecessor left in the same data directory.
  auto running = later->AlreadyRunning();
  ASSERT_TRUE(running);
  EXPECT_EQ(running->pid, pid);
  EXPECT_EQ(running->managed_by, "panel");
  ASSERT_OK(later->Start(kToken));
  EXPECT_EQ(connectors_.Recorded().size(), 1u);
  ASSERT_OK(later->Stop());
  EXPECT_TRUE(FakeConnectors::WaitGone(pid));
}

TEST_F(ProcessTest, PidFileContentsThatAreNotAConnector) {
  // An unrelated live process the test owns: it must never be signalled.
  const pid_t unrelated = connectors_.StartExternal("/bin/sleep", {"600"});
  // A failed start must end the test here, because later steps write this pid to the file and end
  // the process by it.
  ASSERT_GT(unrelated, 0);
  struct Case {
    std::string text;
    // Text that does not parse to a positive number is left alone. A positive number that names no
    // live connector is stale, and Status removes the file: " 4321\n" is read as 4321, found to be
    // a sleep, and dropped.
    bool stays;  // the file is left in place
  } cases[] = {
      {"not-a-number", true},
      {"0", true},
      {"-5", true},
      {" " + std::to_string(unrelated) + "\n", false},  // a reused pid: stale
      {"999999999", false},                             // gone: stale
  };
  auto manager = NewManager();
  for (const auto& c : cases) {
    ASSERT_TRUE(testing::WriteFileText(data_dir_ + "/cloudflared.pid", c.text));
    ConnectorStatus s = manager->Status();
    EXPECT_FALSE(s.running) << c.text;
    EXPECT_EQ(PidFileExists(), c.stays) << c.text;
  }
  ASSERT_TRUE(testing::WriteFileText(data_dir_ + "/cloudflared.pid", std::to_string(unrelated)));
  // Stop must check what the pid belongs to before signalling; here it only removes the file.
  ASSERT_OK(manager->Stop());
  EXPECT_FALSE(PidFileExists());
  // A signal that was not sent cannot be waited for, so this pause gives a wrongly sent one time
  // to take effect before the check.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(connectors_.Exited(unrelated)) << "the unrelated process was signalled";
  EXPECT_TRUE(connectors_.End(unrelated));
}

TEST_F(ProcessTest, ExternalConnectorsAreReportedNotDuplicatedAndStopped) {
  // Started outside the manager and without a pid file, so only the process scan can find it.
  const pid_t external = connectors_.StartExternal(data_dir_ + "/bin/cloudflared",
                                                   {"tunnel", "run", "--token", "by-hand"});
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  auto manager = NewManager();
  ConnectorStatus s = manager->Status();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.pid, external);
  EXPECT_EQ(s.managed_by, "external");
  EXPECT_EQ(s.external_pids, std::vector<pid_t>{external});

  // Start succeeds because a connector already runs. It writes no pid file, since that would make
  // a process it did not launch look like the panel's own.
  ASSERT_OK(manager->Start(kToken));
  EXPECT_EQ(OwnConnectors(), std::vector<pid_t>{external});
  EXPECT_FALSE(PidFileExists());

  // Stop is not limited to the panel's child: it ends external connectors of the same user too.
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(Eventually([&] { return connectors_.Exited(external); }));
}

TEST_F(ProcessTest, StatusWithThePanelsChildAndAnExternalOneListsBoth) {
  auto manager = NewManager();
  ASSERT_OK(manager->Start(kToken));
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t child = connectors_.Recorded().front();
  const pid_t external = connectors_.StartExternal(data_dir_ + "/bin/cloudflared", {"tunnel"});
  ASSERT_TRUE(connectors_.WaitForRecords(2));
  ConnectorStatus s = manager->Status();
  EXPECT_EQ(s.pid, child);
  EXPECT_EQ(s.managed_by, "panel");
  // With an external connector present the list also holds the panel's child, in ascending order:
  // child 120 and external 95 give {95, 120}. Sorting is needed because pids can wrap around, so
  // the later process may have the lower number.
  std::vector<pid_t> both = {child, external};
  std::sort(both.begin(), both.end());
  EXPECT_EQ(s.external_pids, both);
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(Eventually([&] { return connectors_.Exited(external); }));
  EXPECT_TRUE(FakeConnectors::WaitGone(child));
}

TEST_F(ProcessTest, StatusReusesItsScanButNeverReportsAConnectorThatEnded) {
  ManagerOptions o = IsolatedOptions();
  // An hour cannot run out during the test, so any change seen in Status comes from another rule
  // than the expiry of the scan.
  o.scan_reuse = std::chrono::hours(1);
  auto manager = NewManager(o);
  const std::string program = data_dir_ + "/bin/cloudflared";
  const pid_t first = connectors_.StartExternal(program, {"tunnel"});
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  // This first Status makes the scan that later calls reuse, so it has to run before the second
  // connector is started.
  EXPECT_EQ(manager->Status().external_pids, std::vector<pid_t>{first});

  // Within the reuse time a connector started by hand is not looked for yet...
  const pid_t second = connectors_.StartExternal(program, {"tunnel"});
  ASSERT_TRUE(connectors_.WaitForRecords(2));
  EXPECT_EQ(manager->Status().external_pids, std::vector<pid_t>{first});
  // ...but one that ended is gone from the very next status.
  ASSERT_TRUE(connectors_.End(first));
  // Not running is expected although the second connector is alive: the reused scan knows only the
  // first, and that one is dropped because it has ended.
  EXPECT_FALSE(manager->Status().running);

  // The panel's own start and stop scan afresh.
  ASSERT_OK(manager->Start(kToken));  // finds the second one running: launches nothing
  EXPECT_EQ(connectors_.Recorded().size(), 2u);
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(Eventually([&] { return connectors_.Exited(second); }));
  EXPECT_FALSE(manager->Status().running);
  ASSERT_OK(manager->Start(kToken));
  // Records count every launch so far, ended ones included: two by hand and now one by the panel.
  ASSERT_TRUE(connectors_.WaitForRecords(3));
  ConnectorStatus s = manager->Status();
  EXPECT_EQ(s.managed_by, "panel");
  EXPECT_EQ(std::to_string(s.pid), PidFileText());
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(FakeConnectors::WaitGone(s.pid));
}

TEST_F(ProcessTest, AnotherUsersConnectorIsListedButNeverCountedOrSignalled) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  FakeConnectors foreign;
  ASSERT_TRUE(foreign.HandTo(kNobody, kNobody));
  const std::string program = foreign.InstallCopy(foreign.dir() + "/bin");
  const pid_t theirs = foreign.StartExternalAs(kNobody, kNobody, program, {"tunnel", "run"});
  ASSERT_TRUE(foreign.WaitForRecords(1));

  auto manager = NewManager();
  ConnectorStatus s = manager->Status();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.foreign_pids, std::vector<pid_t>{theirs});
  EXPECT_FALSE(manager->AlreadyRunning());
  // Not even the panel's own pid file makes it the panel's.
  ASSERT_TRUE(testing::WriteFileText(data_dir_ + "/cloudflared.pid", std::to_string(theirs)));
  EXPECT_FALSE(manager->Status().running);

  ASSERT_OK(manager->Start(kToken));
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t ours = connectors_.Recorded().front();
  s = manager->Status();
  EXPECT_EQ(s.pid, ours);
  EXPECT_EQ(s.managed_by, "panel");
  EXPECT_TRUE(s.external_pids.empty());
  EXPECT_EQ(OrderedJson::parse(ToJson(s).Encode())["foreign_pids"], OrderedJson::array({theirs}));

  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(FakeConnectors::WaitGone(ours));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(FakeConnectors::IsFakeAlive(theirs)) << "another user's connector was signalled";
  EXPECT_EQ(manager->Status().foreign_pids, std::vector<pid_t>{theirs});
}

TEST_F(ProcessTest, UnderRootAServiceUsersConnectorAtAKnownPathIsThePanels) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  // A real executable (not a script), so the kernel names it as the connector's path.
  FakeConnectors service;
  ASSERT_TRUE(service.HandTo(kNobody, kNobody));
  const std::string dir = service.dir() + "/sbin";
  const std::string program = dir + "/cloudflared";
  std::filesystem::create_directories(dir);
  // The copy keeps the behaviour of sleep, so the argument 600 keeps it alive for ten minutes,
  // well beyond the test.
  std::filesystem::copy_file("/bin/sleep", program);
  const pid_t pid = service.StartExternalAs(kNobody, kNobody, program, {"600"});
  // Between fork and exec the link still names the test program. Scanning before it changes could
  // miss the process, so the test waits for the new path.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
  }));

  // Where the panel does not look, it is another user's.
  EXPECT_EQ(NewManager()->Status().foreign_pids, std::vector<pid_t>{pid});
  // On the panel's PATH it is the panel's, like one started by hand.
  ManagerOptions o = IsolatedOptions();
  // The process and its owner stay the same; only the search path differs, so it alone moves the
  // pid from the foreign list to the external one.
  o.path_env = dir;
  auto manager = NewManager(o);
  ConnectorStatus s = manager->Status();
  EXPECT_EQ(s.managed_by, "external");
  EXPECT_EQ(s.external_pids, std::vector<pid_t>{pid});
  EXPECT_TRUE(s.foreign_pids.empty());
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(Eventually([&] { return service.Exited(pid); }));
}

TEST_F(ProcessTest, LauncherFaults) {
  // Shared ownership lets the test keep flipping the switches after the options have gone to the
  // manager.
  auto launcher = std::make_shared<FaultyLauncher>();
  ManagerOptions o = IsolatedOptions();
  o.launcher = launcher;
  auto manager = NewManager(o);

  launcher->fail_spawn = true;
  auto started = manager->Start(kToken);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().text(), "启动隧道程序失败: no such file");
  EXPECT_FALSE(PidFileExists());
  // The result and the status are reported separately: the run fails, but the status still
  // describes the copy that was found.
  InstallRunResult ran = manager->InstallAndRun(kToken);
  ASSERT_FALSE(ran.result);
  EXPECT_EQ(ran.status.source, "local");
  EXPECT_FALSE(ran.status.running);

  launcher->fail_spawn = false;
  ran = manager->InstallAndRun(kToken);
  ASSERT_OK(ran.result);
  EXPECT_TRUE(ran.status.running);
  EXPECT_EQ(ran.status.path, data_dir_ + "/bin/cloudflared");
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t pid = connectors_.Recorded().front();

  // A signal that cannot be sent is reported; every other step still runs.
  launcher->fail_signal = true;
  // The launcher's text comes back without a prefix, unlike a failed start.
  auto stopped = manager->Stop();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().text(), "operation not permitted");
  EXPECT_FALSE(PidFileExists());
  launcher->fail_signal = false;
  // Stop forgot the child and removed its pid file although the signal failed. The process is
  // still alive, so the scan now finds it as an external one, and that is how the second Stop
  // reaches it.
  EXPECT_EQ(manager->Status().managed_by, "external");  // no longer the panel's child
  ASSERT_OK(manager->Stop());
  EXPECT_TRUE(FakeConnectors::WaitGone(pid));
}

// The plain fixture puts no local program in place and the release address is a closed port, so
// the install step fails before anything can run. The status is still filled in and reports
// nothing installed.
TEST_F(AgentTest, InstallAndRunWithoutConnectorOrDownload) {
  ManagerOptions o = IsolatedOptions();
  o.platform = Platform{"linux", "amd64"};
  InstallRunResult ran = NewManager(o)->InstallAndRun(kToken);
  ASSERT_FALSE(ran.result);
  EXPECT_TRUE(ran.result.error().text().starts_with("查询隧道程序版本失败: "));
  EXPECT_FALSE(ran.status.installed);
  EXPECT_FALSE(ran.status.running);
}

TEST_F(AgentTest, StopWithNothingRunningRemovesAPidFile) {
  // Status leaves a file with unreadable text in place, as the cases above show; Stop removes it
  // even when there is nothing to signal.
  ASSERT_TRUE(testing::WriteFileText(data_dir_ + "/cloudflared.pid", "12x"));
  ASSERT_OK(NewManager()->Stop());
  EXPECT_FALSE(Exists(data_dir_ + "/cloudflared.pid"));
}

}  // namespace
}  // namespace qv::connector
