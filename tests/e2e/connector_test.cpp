// The local connector end to end: the real panel, a fake Cloudflare account, the fake
// release service and the fake connector program.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "connector/platform.h"
#include "fakes/fake_cloudflare.h"
#include "fakes/fake_release.h"
#include "store/store.h"
#include "support/eventually.h"
#include "support/fake_connector.h"
#include "support/http_client.h"
#include "support/panel_process.h"

namespace qv::testing {
namespace {

constexpr char kAccount[] = "6f1c3d5e7a9b4c2d8e0f1a2b3c4d5e6f";
constexpr char kCfToken[] = "cf-token-abcdef123456";
// Two tests compare against this text: one stops a running connector, the other finds nothing but
// a stale pid file. The stop action answers the same in both.
constexpr char kStopMessage[] = "本机云隧道进程已停止（已关闭开机自动启动）";

// Derived from the build platform rather than written out, so the fake release offers its file
// under the name that belongs to the machine the tests are compiled for.
std::string AssetForThisBuild() { return connector::AssetName(connector::BuildPlatform()).name; }

// A test calls StartPanel first, because that is what gives api_ a usable client, and then
// SaveCredential unless it is about a missing or refused token. Action drives the panel and View
// reads its state. The results are checked from outside too, through the pid file, the records the
// fake connectors leave and the requests the fake services saw.
class ConnectorTest : public ::testing::Test {
 protected:
  // The bytes come from a static function because connectors_ is declared after release_ and does
  // not exist yet at this point.
  ConnectorTest() : release_(AssetForThisBuild(), FakeConnectors::Bytes()) {
    cf_.AddAccount(kAccount, "Main");
    cf_.AddToken(kCfToken);
  }

  // Skipping here keeps the test body from running. A real program in /usr/bin would be on the
  // default PATH of StartPanel, and the panel would use it in place of the fake one.
  void SetUp() override {
    for (const char* dir : {"/usr/local/bin", "/usr/bin", "/snap/bin"}) {
      if (std::filesystem::exists(std::string(dir) + "/cloudflared")) {
        GTEST_SKIP() << "a real cloudflared is installed in " << dir;
      }
    }
  }

  std::string data_dir() const { return tmp_.File("data"); }

  // Starts (or restarts) the panel on the same data directory. `path` is its PATH.
  void StartPanel(const std::string& path = "/usr/bin:/bin") {
    // The old panel has to be gone before the next one starts. Assigning to panel_ alone would
    // build the new process first, and two panels would share the data directory for a while.
    panel_.reset();
    PanelOptions options;
    options.data_dir = data_dir();
    // The environment is how the panel process gets to know the fakes: the two base URLs replace
    // the account API and the release service, and FAKE_CONNECTOR_DIR names the directory that
    // connectors_ works with.
    options.env["QUORV_CF_API_BASE"] = cf_.base_url();
    options.env["QUORV_RELEASE_API_BASE"] = release_.base_url();
    options.env["FAKE_CONNECTOR_DIR"] = connectors_.dir();
    options.env["PATH"] = path;
    panel_ = std::make_unique<PanelProcess>(options);
    // A restart needs a new login as well, since api_ must point at the new process and carry a
    // session obtained from it.
    api_ = panel_->client().WithBearer(LoginToken(panel_->client()));
  }

  // A PATH whose first directory holds the fake connector.
  std::string PathWithFake() {
    // The directory is the same on every call, so a test that restarts the panel with this PATH
    // gets the same program path again.
    connectors_.InstallCopy(tmp_.File("path-bin"));
    return tmp_.File("path-bin") + ":/usr/bin:/bin";
  }

  void SaveCredential() {
    // The body is put together by hand, which works as long as kCfToken has no character that JSON
    // must escape.
    auto saved = api_.Put("/api/credential", std::string(R"({"api_token": ")") + kCfToken + "\"}");
    // A failed ASSERT in a helper leaves the helper alone; the calling test goes on.
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  // Opens the panel's own database, to prepare settings or to see what was written. It returns
  // null after recording a failure. The tests hold the handle for one block or one expression, so
  // it is closed again before a panel is started on the directory.
  std::unique_ptr<store::Store> OpenStore() {
    auto opened = store::Store::Open(data_dir());
    EXPECT_TRUE(opened.has_value());
    return opened ? std::move(*opened) : nullptr;
  }

  nlohmann::json View() {
    auto res = api_.Get("/api/tunnel");
    // ASSERT cannot be used in a function that returns a value, so a wrong status is recorded and
    // the body is parsed regardless.
    EXPECT_EQ(res.status, 200) << res.body;
    return res.Json();
  }

  // Posts an action and hands back the JSON answer, which carries the same agent and autostart
  // fields as View plus a message. Pass want_status when the action is meant to be refused; the
  // answer then holds an error text.
  nlohmann::json Action(const std::string& action, int want_status = 200) {
    auto res = api_.Post("/api/tunnel/" + action, "");
    EXPECT_EQ(res.status, want_status) << action << ": " << res.body;
    return res.Json();
  }

  std::string PidFile() { return ReadFileText(data_dir() + "/cloudflared.pid"); }
  bool PidFileExists() { return std::filesystem::exists(data_dir() + "/cloudflared.pid"); }

  // Members are destroyed in reverse order. The directory therefore outlives the processes working
  // in it, and both fake services are still there while the panel shuts down.
  TempDir tmp_;
  fake::FakeCloudflare cf_;
  fake::FakeReleaseService release_;
  std::unique_ptr<PanelProcess> panel_;
  // A placeholder until StartPanel replaces it; requests made before that have no panel to reach.
  HttpClient api_{0};
  // Declared last, so its connectors end first, while the panel can still reap its own.
  FakeConnectors connectors_;
};

// Nothing on PATH offers a connector, so one install has to do the whole chain: fetch the file,
// put it under the data directory, make a tunnel, launch the program and note its pid.
TEST_F(ConnectorTest, InstallFromTheReleaseThenStopEverything) {
  StartPanel();
  SaveCredential();
  auto view = Action("install");
  EXPECT_EQ(view["ok"], true);
  EXPECT_EQ(view["message"], "已使用本地隧道程序并启动");
  EXPECT_EQ(view["agent"]["source"], "local");
  EXPECT_EQ(view["agent"]["path"], data_dir() + "/bin/cloudflared");
  EXPECT_EQ(view["agent"]["running"], true);
  EXPECT_EQ(view["agent"]["managed_by"], "panel");
  EXPECT_EQ(view["tunnel_autostart"], true);
  EXPECT_EQ(view["local_state"],
            nlohmann::json({{"running", true}, {"managed_by", "panel"}, {"label", "本机运行中"}}));

  // The default tunnel was made for it and the connector runs with its token, which
  // appears in its environment and nowhere on its command line.
  auto tunnels = cf_.Tunnels();
  // Fatal on purpose, because the next line indexes the list.
  ASSERT_EQ(tunnels.size(), 1u);
  const std::string token = tunnels[0].token;
  EXPECT_EQ(view["token"], token);
  // The program records itself after it has been launched, which may be later than the answer to
  // the install. Waiting makes front() valid.
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t pid = connectors_.Recorded().front();
  EXPECT_EQ(view["agent"]["pid"], pid);
  EXPECT_EQ(PidFile(), std::to_string(pid));
  EXPECT_EQ(connectors_.Args(pid), (std::vector<std::string>{"tunnel", "--no-autoupdate", "run"}));
  EXPECT_EQ(connectors_.Env(pid)["TUNNEL_TOKEN"], token);
  // The kernel lists the arguments in cmdline with NUL bytes between them, so one search over the
  // whole text covers each argument.
  EXPECT_EQ(ReadFileText("/proc/" + std::to_string(pid) + "/cmdline").find(token),
            std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((data_dir() + "/bin/cloudflared").c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the comparison
  // also demands that those are clear.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // The temporary name must be gone once the install has finished; just the final file stays.
  EXPECT_FALSE(std::filesystem::exists(data_dir() + "/bin/cloudflared.tmp"));
  EXPECT_EQ(release_.RequestCount("/repos/"), 1);

  // A status read reports the version the program prints.
  EXPECT_EQ(View()["agent"]["version"], "cloudflared version 2024.8.2 (built 2024-08-01-1409 UTC)");

  view = Action("stop");
  EXPECT_EQ(view["message"], kStopMessage);
  // Stop also takes back the autostart wish that install had set, otherwise the next panel start
  // would bring the connector up again.
  EXPECT_EQ(view["tunnel_autostart"], false);
  EXPECT_EQ(view["agent"]["running"], false);
  EXPECT_TRUE(FakeConnectors::WaitGone(pid));
  EXPECT_FALSE(PidFileExists());
}

TEST_F(ConnectorTest, ConnectorOnPathIsUsedAsSystem) {
  StartPanel(PathWithFake());
  SaveCredential();
  auto view = Action("install");
  EXPECT_EQ(view["message"], "已使用系统隧道程序并启动");
  EXPECT_EQ(view["agent"]["source"], "system");
  EXPECT_EQ(view["agent"]["path"], tmp_.File("path-bin") + "/cloudflared");
  // A program found on PATH makes the download needless: the release service sees no request and
  // the data directory gets no bin/.
  EXPECT_TRUE(release_.Requests().empty());
  EXPECT_FALSE(std::filesystem::exists(data_dir() + "/bin"));
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  Action("stop");
  EXPECT_TRUE(FakeConnectors::WaitGone(connectors_.Recorded().front()));
}

TEST_F(ConnectorTest, FailedDownloadAnswers400AndInstallsNothing) {
  StartPanel();
  SaveCredential();
  // The mode is switched while the panel runs and applies to the download that follows.
  release_.SetMode(fake::ReleaseMode::kWrongDigest);
  auto res = api_.Post("/api/tunnel/install", "");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.ErrorText(), "下载失败: 文件未通过 SHA-256 校验（摘要不一致）");
  release_.SetMode(fake::ReleaseMode::kCutShort);
  // Start is used for the second failure, which shows that it too downloads when no program is
  // found, and reports a failure in the same way as install.
  res = api_.Post("/api/tunnel/start", "");
  EXPECT_EQ(res.status, 400);
  // The cut transfer is matched by its prefix alone, whereas the digest error above is compared in
  // full.
  EXPECT_TRUE(res.ErrorText().starts_with("下载失败: ")) << res.body;
  EXPECT_FALSE(std::filesystem::exists(data_dir() + "/bin/cloudflared"));
  EXPECT_FALSE(std::filesystem::exists(data_dir() + "/bin/cloudflared.tmp"));
  // A failed install or start must not leave autostart on.
  EXPECT_EQ(View()["tunnel_autostart"], false);
  EXPECT_TRUE(connectors_.Recorded().empty());
}

TEST_F(ConnectorTest, ExternalConnectorsAreRecognisedNotDuplicatedAndStopped) {
  StartPanel(PathWithFake());
  SaveCredential();
  // This runs the very program the panel would use, but the test launches it, so no pid file
  // exists and the panel has to find it among the running processes.
  const pid_t external =
      connectors_.StartExternal(tmp_.File("path-bin/cloudflared"), {"tunnel", "run"});
  ASSERT_TRUE(connectors_.WaitForRecords(1));

  auto view = View();
  EXPECT_EQ(view["local_state"],
            nlohmann::json({{"running", true},
                            {"managed_by", "external"},
                            {"label", "本机运行中（检测到已有隧道进程，非面板启动）"}}));
  EXPECT_EQ(view["agent"]["pid"], external);
  EXPECT_EQ(view["agent"]["external_pids"], nlohmann::json::array({external}));

  for (const char* action : {"start", "install"}) {
    view = Action(action);
    EXPECT_EQ(view["message"],
              "检测到本机已有隧道进程（PID " + std::to_string(external) + "），未重复启动");
    // Autostart is switched on even though nothing was launched, since a connector is already
    // running.
    EXPECT_EQ(view["tunnel_autostart"], true);
  }
  // Still the one record of the external process: neither action launched a second connector.
  EXPECT_EQ(connectors_.Recorded().size(), 1u);
  EXPECT_FALSE(PidFileExists());

  view = Action("stop");
  EXPECT_EQ(view["tunnel_autostart"], false);
  // The test launched this process itself and asks connectors_ whether its child has exited.
  // WaitGone is used for connectors the panel launched.
  EXPECT_TRUE(Eventually([&] { return connectors_.Exited(external); }));

  // The panel's own connector and one started by hand: both listed, both stopped.
  view = Action("start");
  EXPECT_EQ(view["message"], "本机隧道进程已启动");
  ASSERT_TRUE(connectors_.WaitForRecords(2));
  // The pid file tells the panel's child apart from the external process, whose record is also in
  // the list.
  const pid_t child = std::stoi(PidFile());
  const pid_t by_hand = connectors_.StartExternal(tmp_.File("path-bin/cloudflared"), {"tunnel"});
  ASSERT_TRUE(connectors_.WaitForRecords(3));
  view = Action("start");
  EXPECT_EQ(view["message"],
            "本机隧道进程已在运行（PID " + std::to_string(child) + "），未重复启动");
  EXPECT_EQ(view["agent"]["managed_by"], "panel");
  // The count is two because the panel's own child is listed next to the one started by hand. With
  // the child alone the field is absent, as the test with another user's connector checks.
  EXPECT_EQ(view["agent"]["external_pids"].size(), 2u);
  Action("stop");
  EXPECT_TRUE(FakeConnectors::WaitGone(child));
  EXPECT_TRUE(Eventually([&] { return connectors_.Exited(by_hand); }));
}

TEST_F(ConnectorTest, AnotherUsersConnectorIsListedButNeitherCountedNorStopped) {
  if (::geteuid() != 0) GTEST_SKIP() << "running a process as another user needs root";
  constexpr uid_t kNobody = 65534;
  // A separate set of fakes keeps the other user's record out of connectors_, so
  // connectors_.Recorded().front() further down is the panel's own process.
  FakeConnectors foreign;
  // The directory is handed over first so that a process running as that user can write its record
  // there.
  ASSERT_TRUE(foreign.HandTo(kNobody, kNobody));
  const pid_t theirs = foreign.StartExternalAs(
      kNobody, kNobody, foreign.InstallCopy(foreign.dir() + "/bin"), {"tunnel", "run"});
  ASSERT_TRUE(foreign.WaitForRecords(1));
  StartPanel(PathWithFake());
  SaveCredential();

  auto view = View();
  // A connector of another user shows up under foreign_pids, yet the panel counts itself as not
  // running and start goes on to launch its own.
  EXPECT_EQ(view["agent"]["running"], false);
  EXPECT_EQ(view["agent"]["foreign_pids"], nlohmann::json::array({theirs}));

  view = Action("start");
  EXPECT_EQ(view["message"], "本机隧道进程已启动");
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t ours = connectors_.Recorded().front();
  EXPECT_EQ(view["agent"]["pid"], ours);
  EXPECT_EQ(view["agent"]["managed_by"], "panel");
  EXPECT_FALSE(view["agent"].contains("external_pids"));
  EXPECT_EQ(view["agent"]["foreign_pids"], nlohmann::json::array({theirs}));

  view = Action("stop");
  EXPECT_EQ(view["agent"]["running"], false);
  EXPECT_TRUE(FakeConnectors::WaitGone(ours));
  // A wrongly sent signal needs a moment to take effect. Checked at once, the process could still
  // look alive and the test would pass for the wrong reason.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(FakeConnectors::IsFakeAlive(theirs)) << "another user's connector was signalled";
}

TEST_F(ConnectorTest, StalePidFileOfAnUnrelatedProcessIsIgnoredAndNotSignalled) {
  StartPanel();
  // The process is alive but is no connector, so a pid check by existence alone would be fooled.
  // It sleeps for 600 seconds to outlast the test.
  const pid_t unrelated = connectors_.StartExternal("/bin/sleep", {"600"});
  ASSERT_GT(unrelated, 0);
  ASSERT_TRUE(WriteFileText(data_dir() + "/cloudflared.pid", std::to_string(unrelated)));
  auto view = View();
  EXPECT_EQ(view["agent"]["running"], false);
  // Reading the status is enough to remove a pid file that does not belong to a connector.
  EXPECT_FALSE(PidFileExists());

  // The status read has deleted the file, so it is written again to let stop be the first to meet
  // it.
  ASSERT_TRUE(WriteFileText(data_dir() + "/cloudflared.pid", std::to_string(unrelated)));
  EXPECT_EQ(Action("stop")["message"], kStopMessage);
  EXPECT_FALSE(PidFileExists());
  EXPECT_FALSE(connectors_.Exited(unrelated)) << "an unrelated process was signalled";
  EXPECT_TRUE(connectors_.End(unrelated));
}

TEST_F(ConnectorTest, RestartedPanelWithAutostartBringsTheConnectorUp) {
  StartPanel(PathWithFake());
  SaveCredential();
  EXPECT_EQ(Action("start")["message"], "本机隧道进程已启动");
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  const pid_t first = connectors_.Recorded().front();

  // The panel goes away; its connector stays and the next panel adopts it.
  panel_->Stop();
  // Stopping the panel must leave the connector alone, so that a panel restart does not cut the
  // tunnel.
  EXPECT_TRUE(FakeConnectors::IsFakeAlive(first));
  StartPanel(PathWithFake());
  // The startup step reports its outcome in the log, and waiting for this line ensures the step is
  // done before the view is read.
  EXPECT_TRUE(panel_->WaitForStderr("tunnel ensure: already running, skip"));
  auto view = View();
  EXPECT_EQ(view["agent"]["pid"], first);
  EXPECT_EQ(view["agent"]["managed_by"], "panel");

  // With the connector gone, the next start brings up a new one.
  panel_->Stop();
  ::kill(first, SIGTERM);
  // The old process must be gone before the panel starts, or it would be adopted once more.
  ASSERT_TRUE(FakeConnectors::WaitGone(first));
  StartPanel(PathWithFake());
  EXPECT_TRUE(panel_->WaitForStderr("tunnel ensure: installed/started OK")) << panel_->Stderr();
  ASSERT_TRUE(connectors_.WaitForRecords(2));
  // The order of the records is not relied on. With {first, new} the last entry is the new one;
  // with {new, first} the last equals first, so the front is taken.
  const pid_t second = connectors_.Recorded().back() == first ? connectors_.Recorded().front()
                                                              : connectors_.Recorded().back();
  EXPECT_TRUE(Eventually([&] { return PidFile() == std::to_string(second); }));
  Action("stop");
  EXPECT_TRUE(FakeConnectors::WaitGone(second));
}

TEST_F(ConnectorTest, AutostartSaysWhyItCannotRun) {
  {
    // Autostart is set before any panel has run. The block closes the store before StartPanel
    // opens the same directory.
    auto st = OpenStore();
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->UpdateSettings([](store::Settings& s) {
                    s.tunnel_autostart = true;
                    return Status{};
                  }).has_value());
  }
  StartPanel(PathWithFake());
  EXPECT_TRUE(panel_->WaitForStderr("tunnel ensure skipped: no API token yet"));
  EXPECT_TRUE(connectors_.Recorded().empty());

  // A token Cloudflare refuses: the reason is logged and nothing starts.
  {
    auto st = OpenStore();
    // The fake account was given only kCfToken, so this one is refused. Writing to the store
    // directly puts it in place for the next start.
    ASSERT_TRUE(st->SetCredential({"revoked-token", kAccount, "", ""}).has_value());
  }
  StartPanel(PathWithFake());
  EXPECT_TRUE(panel_->WaitForStderr("tunnel ensure skipped: ")) << panel_->Stderr();
  EXPECT_TRUE(connectors_.Recorded().empty());
}

TEST_F(ConnectorTest, StatusViewWithoutCredentialThenWithoutTunnel) {
  StartPanel();
  auto view = View();
  EXPECT_EQ(view["warning"], "请先配置 API Token（凭证管理）");
  EXPECT_EQ(view["cf_state"], nlohmann::json({{"online", false},
                                              {"connector_count", 0},
                                              {"status", ""},
                                              {"status_label", "未配置"},
                                              {"note", "请先配置 API Token（凭证管理）"}}));
  // Without a credential these keys are left out altogether. Once one is saved, the three text
  // fields are present but empty and the other two read as null.
  for (const char* key : {"tunnel", "remote", "token", "install_command", "docker_command"}) {
    EXPECT_FALSE(view.contains(key)) << key;
  }
  EXPECT_EQ(view["listen_addr"], "127.0.0.1:" + std::to_string(panel_->port()));
  EXPECT_EQ(view["panel_port"], std::to_string(panel_->port()));
  EXPECT_EQ(view["tunnel_autostart"], false);
  EXPECT_EQ(view["local_state"]["label"], "本机已停止");
  EXPECT_EQ(view["agent"]["installed"], false);
  EXPECT_EQ(Action("start", 400)["error"], "请先配置 API Token（凭证管理）");

  SaveCredential();
  view = View();
  EXPECT_FALSE(view.contains("warning"));
  EXPECT_TRUE(view["tunnel"].is_null());
  EXPECT_TRUE(view["remote"].is_null());
  EXPECT_EQ(view["token"], "");
  EXPECT_EQ(view["install_command"], "");
  EXPECT_EQ(view["docker_command"], "");
  EXPECT_EQ(view["cf_state"]["status_label"], "连接器离线");
  EXPECT_EQ(view["cf_state"]["note"], "本机已停止，且云端无活跃连接");
  EXPECT_TRUE(cf_.Tunnels().empty());  // viewing creates nothing

  // Wrong methods and missing sessions.
  EXPECT_EQ(api_.Get("/api/tunnel/start").status, 405);
  EXPECT_EQ(api_.Get("/api/tunnel/start").ErrorText(), "method not allowed");
  EXPECT_EQ(api_.Post("/api/tunnel", "{}").status, 405);
  // panel_->client() carries no bearer token, unlike api_, so both requests arrive without a
  // session.
  EXPECT_EQ(panel_->client().Post("/api/tunnel/stop", "").status, 401);
  EXPECT_EQ(panel_->client().Get("/api/tunnel").status, 401);
}

TEST_F(ConnectorTest, OnlineAndOfflineLabelsFollowCloudflare) {
  StartPanel();
  SaveCredential();
  const std::string id = cf_.AddTunnel(kAccount, "quorvane-main");
  {
    auto st = OpenStore();
    // The third field is the token, left empty so that the view has to fetch it.
    ASSERT_TRUE(st->SaveTunnel({id, "quorvane-main", "", "2024-01-01T00:00:00Z"}).has_value());
    ASSERT_TRUE(st->UpdateSettings([&](store::Settings& s) {
                    s.default_tunnel_id = id;
                    return Status{};
                  }).has_value());
  }
  // One connector with two connections, one of them waiting to reconnect. The count expected below
  // is 1 because connectors are counted, not connections.
  cf_.AddConnector(
      id, {.conns = {{.colo_name = "DFW"}, {.colo_name = "AMS", .is_pending_reconnect = true}}});
  auto view = View();
  EXPECT_EQ(view["cf_state"],
            nlohmann::json({{"online", true},
                            {"connector_count", 1},
                            {"status", "healthy"},
                            {"status_label", "连接器在线（正常）"},
                            {"note",
                             "本机未检测到隧道进程，但云端仍显示有连接（可能是其他"
                             "机器，或状态延迟）"}}));
  EXPECT_EQ(view["remote"]["id"], id);
  EXPECT_EQ(view["tunnel"]["id"], id);
  // The token was fetched for display and kept.
  const std::string token = cf_.GetTunnel(id)->token;
  EXPECT_EQ(view["token"], token);
  // The store is opened afresh to show that the fetched token was written back and not merely
  // displayed.
  EXPECT_EQ(OpenStore()->GetTunnel(id)->token, token);
  EXPECT_FALSE(view["install_command"].get<std::string>().empty());

  cf_.ClearConnectors(id);
  view = View();
  EXPECT_EQ(view["cf_state"]["online"], false);
  EXPECT_EQ(view["cf_state"]["status"], "down");
  EXPECT_EQ(view["cf_state"]["status_label"], "连接器离线");
}

// Six simultaneous requests must end in one tunnel and one process, with each caller still
// answered 200.
TEST_F(ConnectorTest, ConcurrentStartsLaunchOneConnectorForOneTunnel) {
  StartPanel(PathWithFake());
  SaveCredential();
  std::vector<std::thread> threads;
  std::vector<int> statuses(6);
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      // Even numbers install and odd ones start, three of each. Each thread writes its own
      // element, so no lock is needed, and the results are read after the joins. The body is not
      // valid JSON, which these actions must tolerate.
      statuses[i] =
          api_.Post(i % 2 ? "/api/tunnel/start" : "/api/tunnel/install", "garbage{").status;
    });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 200);
  EXPECT_EQ(cf_.Tunnels().size(), 1u);
  ASSERT_TRUE(connectors_.WaitForRecords(1));
  EXPECT_EQ(connectors_.Recorded().size(), 1u);
  Action("stop");
  EXPECT_TRUE(FakeConnectors::WaitGone(connectors_.Recorded().front()));
}

}  // namespace
}  // namespace qv::testing
