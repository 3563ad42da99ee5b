#include "store/data_dir_lock.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qv::store {

Result<std::optional<DataDirLock>> DataDirLock::Acquire(const std::string& data_dir) {
  const std::string path = data_dir + "/" + kLockFile;
  // Read-only is enough for flock. O_NOFOLLOW: a link planted in place of the file must not
  // make us create or lock another.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(fmt::format("open {}: {}", path, std::strerror(errno)));
  DataDirLock lock(fd);
  int rc;
  while ((rc = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (rc == 0) return std::optional<DataDirLock>(std::move(lock));
  if (errno == EWOULDBLOCK) return std::optional<DataDirLock>();
  return Fail(fmt::format("lock {}: {}", path, std::strerror(errno)));
}

DataDirLock::~DataDirLock() {
  // Closing the only descriptor of the open file releases the flock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace qv::store
