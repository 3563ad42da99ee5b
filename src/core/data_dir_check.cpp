#include "core/data_dir_check.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/log.h"

namespace qv {

namespace {

std::string ErrnoText() { return std::strerror(errno); }

// Refuses or tightens one directory as CheckDataDir says; a missing one passes.
Status GuardDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return {};
    return Fail(fmt::format("{}: {}", dir, ErrnoText()));
  }
  // Not a directory: the store (or the installer, for bin/) reports that.
  if (!S_ISDIR(st.st_mode)) return {};
  const unsigned mode = st.st_mode & 07777;
  if ((mode & (S_IWGRP | S_IWOTH)) == 0) return {};
  const std::string problem = fmt::format(
      "{} is writable by group or others (mode {:04o}, owner uid {})", dir, mode, st.st_uid);
  // A sticky directory is meant to be shared: closing it would break its other users.
  if (st.st_uid != ::geteuid() || (mode & S_ISVTX) != 0) {
    return Fail(
        fmt::format("{}; another user could plant files the panel runs or trusts; "
                    "fix it with: chmod 700 {}",
                    problem, dir));
  }
  if (::chmod(dir.c_str(), 0700) != 0) {
    return Fail(fmt::format("{}; tightening it to 0700 failed: {}", problem, ErrnoText()));
  }
  Log("data dir: {}; tightened it to 0700", problem);
  return {};
}

// A file made and removed again, and the database opened for writing: on a read-only
// mount or an immutable directory the store would open, and then fail every write.
Status CheckWritable(const std::string& dir) {
  const std::string probe = dir + "/.write-check." + std::to_string(::getpid());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Fail(
        fmt::format("{} is not writable ({}); the panel keeps its database there: "
                    "make it writable by the panel's user",
                    dir, ErrnoText()));
  }
  ::close(fd);
  ::unlink(probe.c_str());
  const std::string db = dir + "/quorvane.db";
  const int db_fd = ::open(db.c_str(), O_WRONLY | O_CLOEXEC);
  if (db_fd < 0 && errno != ENOENT) {
    return Fail(fmt::format("{} is not writable ({}): make it writable by the panel's user", db,
                            ErrnoText()));
  }
  if (db_fd >= 0) ::close(db_fd);
  return {};
}

}  // namespace

Status CheckDataDir(const std::string& dir) {
  for (const std::string& each : {dir, dir + "/bin"}) {
    if (auto guarded = GuardDirectory(each); !guarded) return guarded;
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  return CheckWritable(dir);
}

}  // namespace qv
