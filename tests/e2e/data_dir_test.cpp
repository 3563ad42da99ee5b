// The data directory at start-up: refused when others could write it, tightened when it
// is the panel's own, refused when read-only.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "support/panel_process.h"
#include "support/temp_dir.h"

namespace qv::testing {
namespace {

constexpr uid_t kNobodyUid = 65534;

unsigned PermissionBits(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool AnyLineHas(const PanelProcess& p, const std::string& text) {
  auto lines = p.LogMessages();
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// The immutable attribute (chattr +i) on a file or directory while the object lives.
// Root passes every permission check, so this is how a test running as root gets a
// directory that root cannot write either, as on a read-only mount.
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) { set_ = Set(true); }
  ~Immutable() {
    if (set_) Set(false);
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  // False when the file system or the test's privileges do not allow the attribute.
  bool set() const { return set_; }

 private:
  bool Set(bool on) const {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    ok = ok && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    ::close(fd);
    return ok;
  }

  std::string path_;
  bool set_ = false;
};

TEST(DataDir, OpenToOthersIsRefusedUnlessThePanelOwnsItAndTightensIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a directory to another user needs root";
  struct Case {
    const char* what;
    std::string sub;  // "" for the data directory itself
    unsigned mode;
    uid_t owner;
    bool serves;
    unsigned mode_after;
  } cases[] = {
      {"another user's 0777 directory", "", 0777, kNobodyUid, false, 0777},
      {"another user's 0777 bin/", "/bin", 0777, kNobodyUid, false, 0777},
      {"the panel's own shared (sticky) directory", "", 01777, 0, false, 01777},
      {"the panel's own 0777 directory", "", 0777, 0, true, 0700},
      {"the panel's own group-writable bin/", "/bin", 0770, 0, true, 0700},
  };
  for (const auto& c : cases) {
    TempDir arena;
    const std::string dir = arena.File("data");
    const std::string target = dir + c.sub;
    std::filesystem::create_directories(target);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    ASSERT_EQ(::chown(target.c_str(), c.owner, c.owner), 0);
    PanelOptions o;
    o.data_dir = dir;
    o.wait_ready = c.serves;
    PanelProcess panel(o);
    if (c.serves) {
      EXPECT_TRUE(panel.Running()) << c.what << "\n" << panel.Stderr();
      EXPECT_TRUE(AnyLineHas(panel, "data dir: " + target + " is writable by group or others"))
          << c.what;
      EXPECT_TRUE(AnyLineHas(panel, "tightened it to 0700")) << c.what << "\n" << panel.Stderr();
    } else {
      EXPECT_EQ(panel.WaitExit(), 1) << c.what << "\n" << panel.Stderr();
      auto lines = panel.LogMessages();
      ASSERT_FALSE(lines.empty()) << c.what;
      EXPECT_TRUE(
          lines.back().starts_with("data dir: " + target + " is writable by group or others"))
          << c.what << ": " << lines.back();
      EXPECT_TRUE(lines.back().ends_with("fix it with: chmod 700 " + target)) << lines.back();
      EXPECT_FALSE(std::filesystem::exists(dir + "/quorvane.db")) << c.what;
    }
    EXPECT_EQ(PermissionBits(target), c.mode_after) << c.what;
  }
}

TEST(DataDir, TheDirectoryThePanelCreatesIsItsOwnAlone) {
  TempDir arena;
  PanelOptions o;
  o.data_dir = arena.File("new/data");
  PanelProcess panel(o);
  ASSERT_TRUE(panel.Running()) << panel.Stderr();
  EXPECT_EQ(PermissionBits(o.data_dir), 0700u);
  EXPECT_FALSE(AnyLineHas(panel, "tightened")) << panel.Stderr();
}

TEST(DataDir, ReadOnlyIsRefusedAtStart) {
  struct Case {
    const char* what;
    std::string frozen;  // made immutable, relative to the data directory
    std::string line;    // how the refusal starts, after the data directory's path
  } cases[] = {
      {"directory", "", " is not writable ("},
      {"database", "/quorvane.db", "/quorvane.db is not writable ("},
  };
  for (const auto& c : cases) {
    TempDir arena;
    const std::string dir = arena.File("data");
    {
      PanelOptions first;
      first.data_dir = dir;
      PanelProcess panel(first);
      ASSERT_TRUE(panel.Running()) << panel.Stderr();
    }
    Immutable frozen(dir + c.frozen);
    if (!frozen.set()) GTEST_SKIP() << "the file system does not take the immutable attribute";
    PanelOptions o;
    o.data_dir = dir;
    o.wait_ready = false;
    PanelProcess panel(o);
    EXPECT_EQ(panel.WaitExit(), 1) << c.what << "\n" << panel.Stderr();
    auto lines = panel.LogMessages();
    ASSERT_FALSE(lines.empty()) << c.what;
    EXPECT_TRUE(lines.back().starts_with("data dir: " + dir + c.line))
        << c.what << ": " << lines.back();
    EXPECT_TRUE(lines.back().find("make it writable by the panel's user") != std::string::npos)
        << lines.back();
  }
}

}  // namespace
}  // namespace qv::testing
