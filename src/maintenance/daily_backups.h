// The panel's own daily copies of its database in "<data dir>/backups/", the last seven kept.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "core/error.h"
#include "core/timestamp.h"
#include "store/store.h"

namespace qv::maintenance {

class DailyBackups {
 public:
  static constexpr int kKeep = 7;
  static constexpr std::chrono::hours kInterval{24};

  DailyBackups(store::Store& store, std::string data_dir)
      : store_(store), dir_(std::move(data_dir) + "/backups") {}
  ~DailyBackups() { Stop(); }
  DailyBackups(const DailyBackups&) = delete;
  DailyBackups& operator=(const DailyBackups&) = delete;

  // Checks once at start and then every hour on a background thread whether a copy is due.
  void Start();
  void Stop();

  // Makes a copy when the newest one is a day old (or there is none), then deletes all
  // but the newest seven. Only files named like a copy are ever deleted.
  [[nodiscard]] Status RunOnce(SysSeconds now);

 private:
  store::Store& store_;
  const std::string dir_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace qv::maintenance
