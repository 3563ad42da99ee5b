// The advisory lock that a running panel holds on its data directory, so that a restore or
// a second panel started on the same directory refuses instead of changing the database
// under it.
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace qv::store {

// The lock file in the data directory; its content means nothing, only its flock does.
inline constexpr char kLockFile[] = "quorvane.lock";

class DataDirLock {
 public:
  // Takes an exclusive flock on "<data_dir>/quorvane.lock" (made with mode 0600 when
  // missing) without waiting: the lock, held as long as the returned object lives; nullopt
  // when another process holds it (a panel runs on the directory); the system's error when
  // the file cannot be opened or locked.
  [[nodiscard]] static Result<std::optional<DataDirLock>> Acquire(const std::string& data_dir);

  DataDirLock(DataDirLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  DataDirLock& operator=(const DataDirLock&) = delete;
  ~DataDirLock();

 private:
  explicit DataDirLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace qv::store
