/*
 * Keeps a rotating set of database snapshots in one directory. The thread from Start calls
 * RunOnce, then sleeps until the next check or a stop request. RunOnce lists the copies, decides
 * from the newest whether another is due, writes it and prunes the oldest. Sorting by name stands
 * for sorting by time throughout, which holds because the names carry fixed-width dates and times.
 */
#include "maintenance/daily_backups.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/log.h"
#include "store/backup.h"

namespace qv::maintenance {

namespace {

namespace fs = std::filesystem;

// Also the retry delay: a failed copy is logged and tried again at the next check.
constexpr std::chrono::hours kCheckEvery{1};

// "quorvane-YYYYMMDD-HHMMSS.db", the names BackupFileName gives.
bool IsCopyName(const std::string& name) {
  // Each # stands for one digit; other characters must match exactly. The array size includes the
  // terminating null, hence the - 1 below.
  static constexpr char kShape[] = "quorvane-########-######.db";
  if (name.size() != sizeof kShape - 1) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const bool digit = name[i] >= '0' && name[i] <= '9';
    if (kShape[i] == '#' ? !digit : name[i] != kShape[i]) return false;
  }
  return true;
}

}  // namespace

void DailyBackups::Start() {
  thread_ = std::jthread([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (auto made = RunOnce(NowSeconds()); !made) Log("backup: {}", made.error().text());
      std::unique_lock lock(mu_);
      // The predicate is constantly false, so a spurious wakeup does not end the wait early; the
      // timeout or the stop token does.
      wake_.wait_for(lock, stop, kCheckEvery, [] { return false; });
    }
  });
}

void DailyBackups::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

Status DailyBackups::RunOnce(SysSeconds now) {
  if (::mkdir(dir_.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(fmt::format("mkdir {}: {}", dir_, std::strerror(errno)));
  }
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec)) {
    if (entry.is_regular_file(ec) && IsCopyName(entry.path().filename().string())) {
      copies.push_back(entry.path());
    }
  }
  if (ec) return Fail(fmt::format("list {}: {}", dir_, ec.message()));
  std::sort(copies.begin(), copies.end());

  // Due by the age of the newest copy's file, so a copy put there by hand also counts.
  bool due = copies.empty();
  if (!due) {
    const auto written = fs::last_write_time(copies.back(), ec);
    const auto age = now - std::chrono::file_clock::to_sys(written);
    // A file dated a day or more ahead, as after the clock was set back, also counts as due;
    // otherwise it would hold up copies until the clock caught up.
    due = ec || age >= kInterval || age <= -kInterval;
  }
  if (due) {
    auto bytes = store_.Snapshot();
    if (!bytes) return std::unexpected(bytes.error());
    const fs::path path = fs::path(dir_) / store::BackupFileName(now);
    if (auto written = store::WriteFileAtomically(path.string(), *bytes); !written) {
      return written;
    }
    // A second copy within the same second replaces a file already listed; listing it twice would
    // make pruning count it double.
    if (std::find(copies.begin(), copies.end(), path) == copies.end()) copies.push_back(path);
    std::sort(copies.begin(), copies.end());
  }
  // With 9 copies, indexes 0 and 1 go. Adding kKeep on the left avoids an unsigned underflow when
  // there are fewer than seven.
  for (size_t i = 0; i + kKeep < copies.size(); ++i) fs::remove(copies[i], ec);
  return {};
}

}  // namespace qv::maintenance
