// A private temporary directory that is removed with everything in it.
#pragma once

#include <string>

namespace qv::testing {

class TempDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp); aborts the test run on failure.
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // `path()` + "/" + `name` (nothing is created).
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file, or "" when it cannot be read.
std::string ReadFileText(const std::string& path);
// Writes `text` to `path`, replacing it; false on failure.
bool WriteFileText(const std::string& path, const std::string& text);

}  // namespace qv::testing
