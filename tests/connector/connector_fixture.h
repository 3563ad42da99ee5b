// A connector manager on a fresh data directory that finds nothing outside it: an empty
// PATH, no home directory and no fixed directories, unless a test says otherwise.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include "connector/manager.h"
#include "support/assertions.h"
#include "support/fake_connector.h"
#include "support/temp_dir.h"

namespace qv::connector {

// A clock whose pauses return at once.
class InstantClock final : public Clock {
 public:
  void SleepFor(std::chrono::milliseconds) override {}
};

class AgentTest : public ::testing::Test {
 protected:
  AgentTest() : data_dir_(tmp_.File("data")) { std::filesystem::create_directories(data_dir_); }

  ManagerOptions IsolatedOptions() {
    ManagerOptions o;
    o.path_env = "";
    o.home_env = "";
    o.system_dirs = std::vector<std::string>{};
    o.clock = std::make_shared<InstantClock>();
    o.release_api_base = "http://127.0.0.1:1";  // refused: nothing downloads by accident
    return o;
  }

  std::unique_ptr<Manager> NewManager(ManagerOptions options) {
    return std::make_unique<Manager>(data_dir_, std::move(options));
  }
  std::unique_ptr<Manager> NewManager() { return NewManager(IsolatedOptions()); }

  // Installs the fake connector as the panel's own copy; returns its path.
  std::string InstallLocalFake() { return connectors_.InstallCopy(data_dir_ + "/bin"); }

  static std::string FileText(const std::string& path) { return testing::ReadFileText(path); }
  static bool Exists(const std::string& path) { return std::filesystem::exists(path); }
  static unsigned Mode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }

  // Declared first, destroyed last: every connector a test started is ended.
  testing::FakeConnectors connectors_;
  testing::TempDir tmp_;
  std::string data_dir_;
};

}  // namespace qv::connector
