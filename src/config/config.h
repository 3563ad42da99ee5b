// Start-up configuration: built-in defaults, then non-empty environment variables,
// then command-line options in the single-dash style ("-listen x", "--data=y").
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <variant>
#include <vector>

namespace qv::config {

struct Config {
  std::string listen;          // host:port, used unchanged
  std::string data_dir;        // absolute after Parse when the working directory is known
  std::string admin_password;  // used only when the operator account is created
};

// Parsing ended the process early: usage shown (0) or a bad command line (2).
struct Exit {
  int status;
};

using EnvLookup = std::function<const char*(const char*)>;

// Parses `args` (without the program name). Usage and errors go to `err`.
// Parsing stops at the first argument that is not an option or after "--".
std::variant<Config, Exit> Parse(const std::vector<std::string>& args, const EnvLookup& env,
                                 std::ostream& err, const std::string& program = "quorvane");

// Overwrites the value of -admin-password in the process's own argument memory, so that
// other local users cannot read it in /proc/<pid>/cmdline. Call once the options are parsed.
void WipeAdminPassword(int argc, char** argv);

// `path` joined to the working directory and cleaned when relative; unchanged on failure.
std::string AbsolutePath(const std::string& path);

}  // namespace qv::config
