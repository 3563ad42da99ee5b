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
  // HTTPS: the PEM certificate chain and its private key; both set or both empty.
  std::string tls_cert;
  std::string tls_key;

  // Maintenance runs: the process does one job on the data directory and exits.
  // -reset-admin-password[=VALUE]: sets the password of account `user` to VALUE, or to
  // `admin_password` when no value is given.
  bool reset_password = false;
  std::string reset_password_value;
  std::string user;          // the account -reset-admin-password changes, "admin" by default
  std::string restore_file;  // -restore FILE: a backup copy to put in place of the database
  std::string export_file;   // -export FILE: the configuration document written there
  std::string import_file;   // -import FILE: the import's dry run, applied with -confirm
  bool confirm = false;
  std::string confirm_value;  // anything given after -confirm= is ignored
};

// Parsing ended the process early: usage shown (0) or a bad command line (2), which
// includes only one of -tls-cert and -tls-key.
struct Exit {
  int status;
};

using EnvLookup = std::function<const char*(const char*)>;

// Parses `args` (without the program name). Usage and errors go to `err`.
// Parsing stops at the first argument that is not an option or after "--".
std::variant<Config, Exit> Parse(const std::vector<std::string>& args, const EnvLookup& env,
                                 std::ostream& err, const std::string& program = "quorvane");

// Overwrites the values of -admin-password and -reset-admin-password in the process's own
// argument memory, so that other local users cannot read them in /proc/<pid>/cmdline.
// Call once the options are parsed.
void WipeAdminPassword(int argc, char** argv);

// `path` joined to the working directory and cleaned when relative; unchanged on failure.
std::string AbsolutePath(const std::string& path);

}  // namespace qv::config
