// Finding the connector and reading its version.
#include <sys/stat.h>

#include <fstream>

#include "connector/platform.h"
#include "connector/process_scan.h"
#include "connector_fixture.h"

namespace qv::connector {
namespace {

// Checks how the manager finds the connector program, reads its version and refuses a file that
// other users could have written, then how platforms map to asset names and processes to owners.
// Shell scripts from WriteScript play the connector, and some leave a file behind that shows
// whether, or how often, they ran. Managers start from IsolatedOptions, so a program is found only
// in the data directory or in places a test adds. The last two tests are plain tables that need
// neither files nor a manager.
void WriteScript(const std::string& path, const std::string& body, unsigned mode = 0755) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(testing::WriteFileText(path, "#!/bin/sh\n" + body));
  ::chmod(path.c_str(), mode);
}

TEST_F(AgentTest, FindPrefersLocalThenPathThenFixedList) {
  const std::string on_path = tmp_.File("path1/cloudflared");
  const std::string fixed = tmp_.File("usr-local-bin/cloudflared");
  const std::string home_bin = tmp_.File("home/bin/cloudflared");
  WriteScript(on_path, "exit 0\n");
  WriteScript(fixed, "exit 0\n");
  WriteScript(home_bin, "exit 0\n");
  // A directory of that name is never a hit.
  std::filesystem::create_directories(tmp_.File("dir-entry/cloudflared"));

  ManagerOptions o = IsolatedOptions();
  // A relative entry, an empty one and a directory that was never created stand before path1; the
  // search must get past all three.
  o.path_env = "relative/dir::" + tmp_.File("empty") + ":" + tmp_.File("path1");
  // The entry holding a mere directory called cloudflared comes first, so a hit in the second
  // shows that the search went on.
  o.system_dirs = std::vector<std::string>{tmp_.File("dir-entry"), tmp_.File("usr-local-bin")};
  o.home_env = tmp_.File("home");

  // A local copy without any execute bit is skipped.
  WriteScript(data_dir_ + "/bin/cloudflared", "exit 0\n", 0644);
  // Each step builds a new manager and then takes away the current winner, so the next place in
  // the order shows itself: local copy, PATH, fixed directories, home.
  auto found = NewManager(o)->Find();
  ASSERT_OK(found);
  EXPECT_EQ(found->path, on_path);
  EXPECT_EQ(found->source, "system");

  ::chmod((data_dir_ + "/bin/cloudflared").c_str(), 0700);
  // PATH still offers its copy, so this hit shows that a local copy wins once it can be executed.
  found = NewManager(o)->Find();
  ASSERT_OK(found);
  EXPECT_EQ(found->path, data_dir_ + "/bin/cloudflared");
  EXPECT_EQ(found->source, "local");

  std::filesystem::remove(data_dir_ + "/bin/cloudflared");
  o.path_env = tmp_.File("empty");
  found = NewManager(o)->Find();
  ASSERT_OK(found);
  EXPECT_EQ(found->path, fixed);

  std::filesystem::remove(fixed);
  found = NewManager(o)->Find();
  ASSERT_OK(found);
  // HOME is set to the home directory itself; the search adds /bin to it.
  EXPECT_EQ(found->path, home_bin);

  // Without HOME only the fixed directories are tried.
  o.home_env = "";
  found = NewManager(o)->Find();
  // The program is still there in home/bin, so only the missing HOME can explain that nothing is
  // found.
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().text(), "隧道程序未安装");
}

TEST_F(AgentTest, VersionIsTheTrimmedFirstLineOrEmpty) {
  // Spaces at both ends of the first line go and later lines are ignored. Output on stderr counts
  // as well. A non-zero exit status discards what was printed, so "broken" with status 3 gives an
  // empty version.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"printf '  cloudflared version 2024.8.2 (built x)  \\nsecond line\\n'\n",
       "cloudflared version 2024.8.2 (built x)"},
      {"echo 'on stderr' >&2\n", "on stderr"},
      {"echo 'broken'; exit 3\n", ""},
      {"echo\n", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each script gets a directory of its own, v0, v1 and so on, so that the file name can stay
    // cloudflared.
    const std::string path = tmp_.File("v" + std::to_string(n++) + "/cloudflared");
    WriteScript(path, c.body);
    EXPECT_EQ(NewManager()->Version(path), c.want) << c.body;
  }
  // A missing file gives an empty version too, with no separate error.
  EXPECT_EQ(NewManager()->Version(tmp_.File("missing/cloudflared")), "");
}

TEST_F(AgentTest, VersionRunsAgainOnlyWhenTheFileChanged) {
  const std::string path = tmp_.File("bin/cloudflared");
  const std::string runs = tmp_.File("runs");
  // The script adds a line to the runs file each time it starts, which makes the number of real
  // runs countable.
  WriteScript(path, "echo run >> '" + runs + "'\necho 'cloudflared version 1'\n");
  auto manager = NewManager();
  // Five calls on one manager must start the program once; the other four reuse the first answer.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(manager->Version(path), "cloudflared version 1");
  EXPECT_EQ(FileText(runs), "run\n");

  // A new file of another size (and time) is asked again.
  WriteScript(path, "echo run >> '" + runs + "'\necho 'cloudflared version 2.0'\n");
  EXPECT_EQ(manager->Version(path), "cloudflared version 2.0");
  EXPECT_EQ(manager->Version(path), "cloudflared version 2.0");
  // Of the two calls after the change only the first ran the script, so the total is two lines,
  // not three.
  EXPECT_EQ(FileText(runs), "run\nrun\n");
}

TEST_F(AgentTest, VersionThatHangsIsKilledAndEmpty) {
  const std::string path = tmp_.File("hang/cloudflared");
  // exec keeps one process, so the kill ends it and no grandchild is left behind.
  WriteScript(path, "exec sleep 600\n");
  ManagerOptions o = IsolatedOptions();
  // The script would sleep for 600 seconds; a limit of 300 ms lets the test see the kill without a
  // long wait.
  o.version_limit = std::chrono::milliseconds(300);
  EXPECT_EQ(NewManager(o)->Version(path), "");
}

TEST_F(AgentTest, AConnectorOthersCouldHaveWrittenIsNeverRun) {
  const std::string local = data_dir_ + "/bin/cloudflared";
  // The script creates this file when it runs, so its absence proves that the program was refused
  // before it was started, not merely that its output was dropped.
  const std::string marker = tmp_.File("ran");
  const std::string on_path = tmp_.File("path1/cloudflared");
  WriteScript(on_path, "echo 'cloudflared version on-path'\n");
  struct Case {
    const char* what;
    unsigned mode;
    uid_t owner;
    // The full message is compared, since it tells the user which file is at fault and, for a
    // wrong mode, which command puts it right.
    std::string reason;
  } cases[] = {
      {"group-writable", 0775, 0,
       "隧道程序不可用: " + local + " 可被组或其他用户写入，请执行 chmod go-w " + local},
      {"writable by others", 0757, 0,
       "隧道程序不可用: " + local + " 可被组或其他用户写入，请执行 chmod go-w " + local},
      {"another user's", 0755, 65534,
       "隧道程序不可用: " + local + " 属于其他用户（uid 65534），面板只运行属于自己或 root 的程序"},
  };
  for (const auto& c : cases) {
    if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give files away
    // Written afresh in each round, then given the mode and owner of the case, so nothing carries
    // over from the round before.
    WriteScript(local, "touch '" + marker + "'\necho 'cloudflared version 1'\n");
    ASSERT_EQ(::chmod(local.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(local.c_str(), c.owner, 0), 0);
    auto manager = NewManager();

    EXPECT_EQ(manager->Version(local), "") << c.what;
    auto found = manager->Find();
    ASSERT_FALSE(found) << c.what;
    // Find gives the reason for the refusal, not the message that the program is not installed.
    EXPECT_EQ(found.error().text(), c.reason);
    // Neither replaced by a download nor started.
    auto installed = manager->EnsureInstalled();
    ASSERT_FALSE(installed) << c.what;
    // A refused copy is not treated as a missing one, so the same reason comes back here.
    EXPECT_EQ(installed.error().text(), c.reason);
    auto started = manager->Start("token");
    ASSERT_FALSE(started) << c.what;
    EXPECT_EQ(started.error().text(), c.reason);
    ConnectorStatus s = manager->Status();
    EXPECT_FALSE(s.installed) << c.what;
    EXPECT_FALSE(s.running) << c.what;
    EXPECT_FALSE(Exists(marker)) << c.what << ": it ran";

    // A connector the panel may run elsewhere is used instead.
    ManagerOptions o = IsolatedOptions();
    o.path_env = tmp_.File("path1");
    // Status passes over the refused local copy and takes the one on PATH. The refusal is reported
    // only when no other copy can be used.
    EXPECT_EQ(NewManager(o)->Status().version, "cloudflared version on-path") << c.what;
    EXPECT_FALSE(Exists(marker)) << c.what << ": it ran";
  }
  // The same file, the panel's own and closed to others, is run.
  ASSERT_EQ(::chown(local.c_str(), ::geteuid(), ::getegid()), 0);
  ASSERT_EQ(::chmod(local.c_str(), 0755), 0);
  EXPECT_EQ(NewManager()->Version(local), "cloudflared version 1");
  // The marker appearing now also shows that its absence above was due to the refusal, not to a
  // script that could not run.
  EXPECT_TRUE(Exists(marker));
}

TEST(PlatformTest, AssetNames) {
  // A platform without an asset gives an empty name. Of the assets listed, only the darwin one is
  // a .tgz and is flagged as an archive.
  struct Case {
    Platform platform;
    std::string name;
    bool archive;
  } cases[] = {
      {{"linux", "amd64"}, "cloudflared-linux-amd64", false},
      {{"linux", "arm64"}, "cloudflared-linux-arm64", false},
      {{"linux", "arm"}, "cloudflared-linux-arm", false},
      {{"darwin", "amd64"}, "cloudflared-darwin-amd64.tgz", true},
      {{"linux", "386"}, "", false},
      {{"windows", "amd64"}, "", false},
  };
  for (const auto& c : cases) {
    const Asset a = AssetName(c.platform);
    EXPECT_EQ(a.name, c.name) << c.platform.os << "/" << c.platform.arch;
    EXPECT_EQ(a.archive, c.archive) << c.platform.os << "/" << c.platform.arch;
  }
}

TEST(ProcessScanTest, ConnectorIsRecognisedByProgramAndOwner) {
  constexpr auto kOurs = ConnectorOwner::kOurs;
  constexpr auto kForeign = ConnectorOwner::kForeign;
  const std::vector<std::string> known = {"/usr/local/bin/cloudflared"};
  // The same process can be judged differently by the two rules: one is for a panel running as
  // root, the other for a panel running as uid 1000.
  const OwnerRule root{0, known};
  const OwnerRule user{1000, known};
  struct Case {
    const char* what;
    OwnerRule rule;
    // The values are the process's uid, the path of its executable, its short name and its
    // arguments. For a script the executable is the shell, so the connector's path has to come
    // from the arguments. Linux cuts the short name to 15 characters, which is why the renamed
    // binary shows as "cloudflared-lin".
    ProcessFacts facts;
    // Empty means that the process is not reported as a connector at all. The log viewer and the
    // editor merely mention the name in their arguments, and that is not enough.
    std::optional<ConnectorOwner> want;
  } cases[] = {
      {"binary", root, {0, "/usr/local/bin/cloudflared", "cloudflared", {"cloudflared"}}, kOurs},
      {"script",
       root,
       {0, "/usr/bin/dash", "cloudflared", {"/bin/sh", "/srv/bin/cloudflared", "tunnel"}},
       kOurs},
      {"renamed binary",
       user,
       {1000, "/opt/cloudflared-linux-amd64", "cloudflared-lin", {"./c", "tunnel"}},
       kOurs},
      {"service user, known path", root, {998, known[0], "cloudflared", {"cloudflared"}}, kOurs},
      {"other user's binary", root, {1000, "/home/u/cloudflared", "cloudflared", {}}, kForeign},
      // A script's path comes from its owner's command line: never enough for root.
      {"other user's script naming a known path",
       root,
       {1000, "/usr/bin/dash", "cloudflared", {"/bin/sh", known[0], "tunnel"}},
       kForeign},
      {"root's, to a panel that is not root", user, {0, known[0], "cloudflared", {}}, kForeign},
      {"unreadable, by name", user, {0, "", "cloudflared", {"cloudflared", "tunnel"}}, kForeign},
      {"unreadable, argv[0]", user, {0, "", "sh", {"/x/cloudflared", "tunnel"}}, kForeign},
      {"unreadable, own", user, {1000, "", "cloudflared", {"cloudflared"}}, std::nullopt},
      {"argv[0] only", root, {0, "/usr/bin/sleep", "sleep", {"cloudflared", "600"}}, std::nullopt},
      {"log viewer",
       root,
       {0, "/usr/bin/less", "less", {"less", "/srv/data/cloudflared.log"}},
       std::nullopt},
      {"editor", root, {0, "/usr/bin/vim.basic", "vim", {"vim", "cloudflared"}}, std::nullopt},
      {"shell on a file", root, {0, "/usr/bin/dash", "sh", {"sh", "cloudflared.sh"}}, std::nullopt},
      {"panel",
       root,
       {0, "/opt/quorvane", "quorvane", {"q", "-data", "/srv/cloudflared"}},
       std::nullopt},
      {"empty", root, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    // The whole decision rests on the facts and the rule passed in, so the table needs no running
    // processes.
    EXPECT_EQ(ClassifyConnector(c.facts, c.rule), c.want) << c.what;
  }
}

}  // namespace
}  // namespace qv::connector
