/*
 * Turns the environment and the command line into a Config, driven by one option table that also
 * supplies the usage text. Parse fills each field from its variable or fallback, lets the
 * arguments override that, then checks the TLS pair and makes the data directory absolute.
 * WipeAdminPassword later walks the raw arguments by the same rules to blank passwords, so a
 * change to how Parse reads options must be made there too.
 */
#include "config/config.h"

#include <fmt/core.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>
#include <string_view>

#include "core/clean_path.h"

namespace qv::config {

namespace {

struct Option {
  const char* name;
  const char* env;  // null: the option has no environment variable
  const char* fallback;
  const char* usage;
  bool show_default;  // passwords are secrets and are never echoed
  // The Config member that receives the value; a member pointer lets one loop fill any option.
  std::string Config::*field;
  // Set for an option whose value may be left out ("-reset-admin-password" alone); it
  // then marks the option as given here.
  bool Config::*given = nullptr;
};

const Option kOptions[] = {
    // Sorted by name, the order of the usage text.
    {"admin-password", "QUORV_ADMIN_PASSWORD", "",
     "initial administrator password (used only when the account is first created)", false,
     &Config::admin_password},
    {"confirm", nullptr, "", "with -import: apply the import instead of showing what it would do",
     false, &Config::confirm_value, &Config::confirm},
    {"data", "QUORV_DATA", "./data", "data directory", true, &Config::data_dir},
    {"export", nullptr, "",
     "write the configuration (no secrets) as a JSON document to FILE (\"-\": standard output), "
     "then exit",
     true, &Config::export_file},
    {"import", nullptr, "",
     "show what importing FILE (an export document or a connector's config.yml) would change, "
     "then exit; with -confirm apply it (stop the panel first)",
     true, &Config::import_file},
    {"listen", "QUORV_LISTEN", "127.0.0.1:8787", "HTTP listen address", true, &Config::listen},
    {"reset-admin-password", nullptr, "",
     "set the account's password (the value, else QUORV_ADMIN_PASSWORD), end its sessions, "
     "require a change at next login, then exit",
     false, &Config::reset_password_value, &Config::reset_password},
    {"restore", nullptr, "",
     "replace the database with a backup copy (stop the panel first), then exit", true,
     &Config::restore_file},
    {"tls-cert", "QUORV_TLS_CERT", "",
     "certificate chain file (PEM) to serve HTTPS with; needs -tls-key", true, &Config::tls_cert},
    {"tls-key", "QUORV_TLS_KEY", "", "private key file (PEM) of the -tls-cert certificate", true,
     &Config::tls_key},
    {"user", nullptr, "admin", "account changed by -reset-admin-password", true, &Config::user},
};

// Matches the whole name exactly, without abbreviations; null means unknown.
const Option* FindOption(std::string_view name) {
  for (const auto& o : kOptions) {
    if (name == o.name) return &o;
  }
  return nullptr;
}

// An optional value is taken from the next argument only when that does not look like
// an option; a value starting with "-" must be given as "-name=value".
bool TakesNextAsValue(const Option& opt, std::string_view next) {
  // After "-reset-admin-password", a following "-user" is left as the next option, while "-listen"
  // takes even "-x" as its value. An empty argument counts as a value.
  return opt.given == nullptr || next.empty() || next[0] != '-';
}

void PrintUsage(std::ostream& err, const std::string& program, const Config& defaults) {
  err << "Usage of " << program << ":\n";
  for (const auto& opt : kOptions) {
    err << "  -" << opt.name << (opt.given ? "[=string]" : " string") << "\n    \t" << opt.usage;
    // Parse passes the values as they stood after the environment was read, so the default shown
    // is the one in effect for this process.
    const std::string& value = defaults.*opt.field;
    if (opt.show_default && !value.empty()) err << " (default \"" << value << "\")";
    err << "\n";
  }
}

}  // namespace

std::string AbsolutePath(const std::string& path) {
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  char cwd[PATH_MAX];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
  return CleanPath(std::string(cwd) + "/" + path);
}

std::variant<Config, Exit> Parse(const std::vector<std::string>& args, const EnvLookup& env,
                                 std::ostream& err, const std::string& program) {
  Config cfg;
  for (const auto& opt : kOptions) {
    // A variable that is set but empty counts as unset, so it cannot blank out a fallback.
    const char* value = opt.env != nullptr ? env(opt.env) : nullptr;
    cfg.*opt.field = (value != nullptr && *value != '\0') ? value : opt.fallback;
  }
  // Copied before any argument is read, so that usage text printed after an error shows no values
  // from the command line.
  const Config defaults = cfg;
  auto bad = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(err, program, defaults);
    return Exit{2};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" is not an option either, so it ends parsing too.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // Refuses forms such as "---data" and "-=x", which leave no usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::optional<std::string> value;
    // Only the first "=" splits: "--user=a=b" gives the name "user" and the value "a=b". "-user="
    // gives an empty value, which still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* opt = FindOption(name);
    if (opt == nullptr) {
      // Looked up only after the table, so help needs no entry there and exits with status 0.
      if (name == "h" || name == "help") {
        PrintUsage(err, program, defaults);
        return Exit{0};
      }
      return bad("flag provided but not defined: -" + name);
    }
    // Set even when no value follows, which is how "-confirm" alone takes effect.
    if (opt->given != nullptr) cfg.*opt->given = true;
    if (!value) {
      const bool has_next = i + 1 < args.size() && TakesNextAsValue(*opt, args[i + 1]);
      if (!has_next && opt->given == nullptr) return bad("flag needs an argument: -" + name);
      // Advancing the index consumes the value, so the loop does not read it as an option.
      if (has_next) value = args[++i];
    }
    // A bare "-reset-admin-password" leaves its field as it was; when an option is repeated with
    // values, the last one wins.
    if (value) cfg.*opt->field = *value;
  }
  if (cfg.tls_cert.empty() != cfg.tls_key.empty()) {
    // Either alone would serve plain HTTP while the operator believes it encrypted.
    err << "-tls-cert and -tls-key go together (QUORV_TLS_CERT and QUORV_TLS_KEY): give both "
           "to serve HTTPS, or neither\n";
    return Exit{2};
  }
  // Done last, so a directory from any source is resolved; the other file options keep their text
  // as given.
  cfg.data_dir = AbsolutePath(cfg.data_dir);
  return cfg;
}

// Run it after the arguments have been copied for Parse, since it destroys the originals. The walk
// continues past a match, so repeated password options are blanked as well.
void WipeAdminPassword(int argc, char** argv) {
  // The same walk as Parse: a value inline after "=" or as the next argument.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;  // options end here
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const size_t eq = arg.find('=');
    const std::string_view name = arg.substr(0, eq);
    const Option* opt = FindOption(name);
    char* value = nullptr;
    if (eq != std::string_view::npos) {
      // The pointer difference is the number of dashes removed. For "--admin-password=pw" the
      // value starts at 2 + 14 + 1 = 17.
      value = argv[i] + (arg.data() - argv[i]) + eq + 1;
    } else if (i + 1 < argc && (opt == nullptr || TakesNextAsValue(*opt, argv[i + 1]))) {
      value = argv[++i];
    }
    if ((name == "admin-password" || name == "reset-admin-password") && value != nullptr) {
      // Keeps the argument's length and terminator; only the characters become zero bytes.
      std::memset(value, 0, std::strlen(value));
    }
  }
}

}  // namespace qv::config
