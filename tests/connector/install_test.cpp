// Installing the connector from the release service: the lookup, the download, the
// digest check and what is left on disk after each kind of failure.
#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "connector/platform.h"
#include "connector/tgz.h"
#include "connector_fixture.h"
#include "fakes/fake_release.h"

namespace qv::connector {
namespace {

using fake::ReleaseMode;

// The install code derives this name from kLinuxAmd64 and looks it up in the release; the
// kMissingAsset case expects the same name inside its error text. Change the name and the platform
// together.
constexpr char kAsset[] = "cloudflared-linux-amd64";
const Platform kLinuxAmd64{"linux", "amd64"};

class InstallTest : public AgentTest {
 protected:
  // The service publishes the fake connector's own bytes, so tests can compare the installed file
  // directly with FakeConnectors::Bytes().
  InstallTest() : release_(kAsset, testing::FakeConnectors::Bytes()) {}

  // Starts from the isolated options, whose release address is a closed port, and points them at
  // release_. Fixing the platform keeps the chosen asset independent of the machine the tests run
  // on.
  ManagerOptions ReleaseOptions(Platform platform = kLinuxAmd64) {
    ManagerOptions o = IsolatedOptions();
    o.release_api_base = release_.base_url();
    o.platform = platform;
    return o;
  }

  std::string local() const { return data_dir_ + "/bin/cloudflared"; }

  // Nothing but what a finished install leaves is in bin/.
  std::vector<std::string> BinEntries() const {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a missing bin/ yields an empty list instead of an exception. Directory
    // order is unspecified, hence the sort before callers compare.
    for (const auto& e : std::filesystem::directory_iterator(data_dir_ + "/bin", ec)) {
      names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fake::FakeReleaseService release_;
};

TEST_F(InstallTest, InstallsTheVerifiedAssetAndFindsItAsLocal) {
  for (ReleaseMode mode : {ReleaseMode::kCorrectDigest, ReleaseMode::kRedirect}) {
    // Without this the second pass would find the copy installed by the first and never reach the
    // redirect.
    std::filesystem::remove_all(data_dir_ + "/bin");
    release_.SetMode(mode);
    auto installed = NewManager(ReleaseOptions())->EnsureInstalled();
    ASSERT_OK(installed);
    EXPECT_EQ(installed->path, local());
    EXPECT_EQ(installed->source, "local");
    EXPECT_EQ(FileText(local()), testing::FakeConnectors::Bytes());
    EXPECT_EQ(Mode(local()), 0755u);
    EXPECT_EQ(Mode(data_dir_ + "/bin"), 0755u);
    EXPECT_EQ(BinEntries(), std::vector<std::string>{"cloudflared"});
  }
  // The lookup names the API media type and the panel; the download names the panel.
  auto requests = release_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].target, "/repos/cloudflare/cloudflared/releases/latest");
  EXPECT_EQ(requests[0].headers["accept"], "application/vnd.github+json");
  EXPECT_EQ(requests[0].headers["user-agent"], "quorvane");
  EXPECT_EQ(requests[1].headers["user-agent"], "quorvane");
  // The look-alike ".deb" listed first is never fetched.
  for (const auto& r : requests) EXPECT_FALSE(r.target.ends_with(".deb")) << r.target;
  // The count covers both passes of the loop, and only the redirect pass goes through /objects/.
  EXPECT_EQ(release_.RequestCount("/objects/"), 1);  // the redirect was followed

  // Once installed, nothing is looked up again.
  const size_t before = release_.Requests().size();
  // A new manager is used on purpose: it can know of the install only from the file on disk, not
  // from anything the earlier manager kept in memory.
  ASSERT_OK(NewManager(ReleaseOptions())->EnsureInstalled());
  EXPECT_EQ(release_.Requests().size(), before);
}

TEST_F(InstallTest, FailedInstallsLeaveNothingAndKeepAPreviousCopy) {
  struct Case {
    ReleaseMode mode;
    // The kLongerThanStated text is computed from half the real size with integer division: for a
    // program of 1001 bytes the expected limit is 500.
    std::string error;  // whole text, or its start when it ends in "…"
  } cases[] = {
      {ReleaseMode::kWrongDigest, "下载失败: 文件未通过 SHA-256 校验（摘要不一致）"},
      {ReleaseMode::kNoDigest, "下载失败: 文件未通过 SHA-256 校验（发布信息未提供摘要）"},
      {ReleaseMode::kForbidden, "查询隧道程序版本失败: HTTP 403"},
      {ReleaseMode::kMissingAsset, "未找到资源 cloudflared-linux-amd64（release 2024.8.2）"},
      {ReleaseMode::kCutShort, "下载失败: …"},
      // Longer than the release states: cut at the stated size, though its digest matches.
      {ReleaseMode::kLongerThanStated,
       "下载失败: 应答过大（超过 " + std::to_string(testing::FakeConnectors::Bytes().size() / 2) +
           " 字节上限）"},
      {ReleaseMode::kHugeMetadata, "查询隧道程序版本失败: 应答过大（超过 8 MiB 上限）"},
  };
  // A previous copy the search skips (no execute bit), so a download is attempted.
  std::filesystem::create_directories(data_dir_ + "/bin");
  ASSERT_TRUE(testing::WriteFileText(local(), "previous copy"));
  // The cases share one directory and one previous copy, so a case that damaged either would also
  // disturb those after it. Each pass builds a new manager, leaving the disk as the only state
  // carried over.
  for (const auto& c : cases) {
    release_.SetMode(c.mode);
    auto installed = NewManager(ReleaseOptions())->EnsureInstalled();
    ASSERT_FALSE(installed) << c.error;
    const std::string& text = installed.error().text();
    if (c.error.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so dropping three bytes leaves the fixed start,
      // here "下载失败: " with its trailing space.
      EXPECT_TRUE(text.starts_with(c.error.substr(0, c.error.size() - 3))) << text;
    } else {
      EXPECT_EQ(text, c.error);
    }
    EXPECT_EQ(FileText(local()), "previous copy") << c.error;
    // A single name in bin/ shows that the temporary download was removed as well, not just that
    // the old file survived.
    EXPECT_EQ(BinEntries(), std::vector<std::string>{"cloudflared"}) << c.error;
  }
  // Without a published digest the file is not even fetched.
  release_.SetMode(ReleaseMode::kNoDigest);
  // Earlier cases have already downloaded files, so the check compares against this baseline
  // rather than zero.
  const int downloads = release_.RequestCount("/cloudflare/");
  (void)NewManager(ReleaseOptions())->EnsureInstalled();
  EXPECT_EQ(release_.RequestCount("/cloudflare/"), downloads);
}

TEST_F(InstallTest, UnsupportedPlatformAndUnreachableService) {
  // The service is reachable here, so the failure can come only from the platform check, and the
  // empty request list shows that this check runs first.
  auto installed = NewManager(ReleaseOptions({"linux", "386"}))->EnsureInstalled();
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().text(), "暂不支持自动安装：linux/386，请手动安装隧道程序");
  EXPECT_FALSE(Exists(data_dir_ + "/bin"));  // before any directory or request
  EXPECT_TRUE(release_.Requests().empty());

  ManagerOptions o = IsolatedOptions();  // points at a closed port
  // A supported platform is needed to get past the platform check and reach the lookup, which then
  // fails to connect. Only the start of the message is compared.
  o.platform = kLinuxAmd64;
  installed = NewManager(o)->EnsureInstalled();
  ASSERT_FALSE(installed);
  EXPECT_TRUE(installed.error().text().starts_with("查询隧道程序版本失败: "))
      << installed.error().text();
}

TEST_F(InstallTest, ConcurrentInstallsDownloadOnce) {
  // All six threads share one manager, so this covers callers racing inside one instance. The test
  // expects one lookup and six successes: five callers must succeed without a lookup of their own.
  auto manager = NewManager(ReleaseOptions());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] { ok += manager->EnsureInstalled().has_value() ? 1 : 0; });
  }
  // Joining first makes the count final and guarantees that no install is still writing when the
  // file is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_EQ(release_.RequestCount("/repos/"), 1);
  EXPECT_EQ(FileText(local()), testing::FakeConnectors::Bytes());
}

// A gzip tar with the given entries: name, contents, and whether it is a directory.
struct Entry {
  std::string name;
  std::string body;
  bool dir = false;
};
// Builds the archive in memory: libarchive passes finished gzip blocks to the callback, which
// appends them to `out` through the client data pointer. `out` must therefore outlive the writer.
std::string MakeTgz(const std::vector<Entry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
        // Returning the full length tells libarchive the whole block was consumed.
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(entry, 0755);
    // A tar header comes before its data, so the size has to be known when the header is written.
    // Directories carry no data and state zero.
    archive_entry_set_size(entry, e.dir ? 0 : static_cast<la_int64_t>(e.body.size()));
    archive_write_header(a, entry);
    if (!e.dir) archive_write_data(a, e.body.data(), e.body.size());
    archive_entry_free(entry);
  }
  // Closing writes the end of the archive and flushes the compressor; before this call `out` is
  // incomplete.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// Matching uses the last part of an entry's name and accepts a suffix: "pkg/cloudflared-darwin"
// matches, and so does "../../../../tmp/cloudflared", whose contents still land in `dest`. A
// directory called "cloudflared/" does not count as the program.
TEST_F(AgentTest, ExtractTGZBinaryMatchesNamesAndNeverUsesThemAsPaths) {
  struct Case {
    std::string label;
    std::string archive;
    std::string want;  // extracted contents, or the error text
    bool ok;
  } cases[] = {
      {"read-me first", MakeTgz({{"README.md", "docs"}, {"cloudflared", "binary"}}), "binary",
       true},
      {"in a folder", MakeTgz({{"pkg/", "", true}, {"pkg/cloudflared-darwin", "bin2"}}), "bin2",
       true},
      {"climbing name", MakeTgz({{"../../../../tmp/cloudflared", "bin3"}}), "bin3", true},
      {"only a directory", MakeTgz({{"cloudflared/", "", true}}),
       "压缩包中未找到隧道程序可执行文件", false},
      {"empty", MakeTgz({}), "压缩包中未找到隧道程序可执行文件", false},
  };
  for (const auto& c : cases) {
    // The archive sits outside out/, so the entry count below sees only what extraction wrote.
    const std::string src = tmp_.File("a.tgz");
    const std::string dest = tmp_.File("out/cloudflared.tmp");
    std::filesystem::create_directories(tmp_.File("out"));
    ASSERT_TRUE(testing::WriteFileText(src, c.archive));
    auto extracted = ExtractTGZBinary(src, dest);
    if (c.ok) {
      ASSERT_OK(extracted);
      EXPECT_EQ(FileText(dest), c.want) << c.label;
    } else {
      ASSERT_FALSE(extracted) << c.label;
      EXPECT_EQ(extracted.error().text(), c.want) << c.label;
    }
    // The output is always `dest` and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp_.File("out")), {}),
              c.ok ? 1 : 0)
        << c.label;
    // Starting each case with an empty out/ keeps one case's result from being counted in the
    // next.
    std::filesystem::remove_all(tmp_.File("out"));
  }
  // Input that is not gzip must fail without leaving a partly written output.
  ASSERT_TRUE(testing::WriteFileText(tmp_.File("plain"), "not gzip data at all"));
  EXPECT_FALSE(ExtractTGZBinary(tmp_.File("plain"), tmp_.File("dest")));
  EXPECT_FALSE(Exists(tmp_.File("dest")));
}

// Uses the plain fixture because this asset has another name and is an archive. The installed file
// must equal the program packed inside, not the downloaded bytes, and neither the archive's nor
// the program's temporary name may remain.
TEST_F(AgentTest, ArchiveAssetIsVerifiedThenExtracted) {
  const std::string tgz =
      MakeTgz({{"README", "x"}, {"cloudflared", testing::FakeConnectors::Bytes()}});
  fake::FakeReleaseService release("cloudflared-darwin-arm64.tgz", tgz);
  ManagerOptions o = IsolatedOptions();
  o.release_api_base = release.base_url();
  o.platform = Platform{"darwin", "arm64"};
  auto installed = NewManager(o)->EnsureInstalled();
  ASSERT_OK(installed);
  EXPECT_EQ(FileText(data_dir_ + "/bin/cloudflared"), testing::FakeConnectors::Bytes());
  EXPECT_EQ(Mode(data_dir_ + "/bin/cloudflared"), 0755u);
  EXPECT_FALSE(Exists(data_dir_ + "/bin/cloudflared.tgz.tmp"));
  EXPECT_FALSE(Exists(data_dir_ + "/bin/cloudflared.tmp"));
}

}  // namespace
}  // namespace qv::connector
