#include "config/config.h"

#include <fmt/core.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <optional>

#include "core/clean_path.h"

namespace qv::config {

namespace {

struct Option {
  const char* name;
  const char* env;
  const char* fallback;
  const char* usage;
  bool show_default;  // the admin password is a secret and is never echoed
  std::string Config::*field;
};

const Option kOptions[] = {
    // Sorted by name, the order of the usage text.
    {"admin-password", "QUORV_ADMIN_PASSWORD", "",
     "initial administrator password (used only when the account is first created)", false,
     &Config::admin_password},
    {"data", "QUORV_DATA", "./data", "data directory", true, &Config::data_dir},
    {"listen", "QUORV_LISTEN", "127.0.0.1:8787", "HTTP listen address", true, &Config::listen},
};

void PrintUsage(std::ostream& err, const std::string& program, const Config& defaults) {
  err << "Usage of " << program << ":\n";
  for (const auto& opt : kOptions) {
    err << "  -" << opt.name << " string\n    \t" << opt.usage;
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
    const char* value = env(opt.env);
    cfg.*opt.field = (value != nullptr && *value != '\0') ? value : opt.fallback;
  }
  const Config defaults = cfg;
  auto bad = [&](const std::string& message) {
    err << message << "\n";
    PrintUsage(err, program, defaults);
    return Exit{2};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + arg);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Option* opt = nullptr;
    for (const auto& o : kOptions) {
      if (name == o.name) opt = &o;
    }
    if (opt == nullptr) {
      if (name == "h" || name == "help") {
        PrintUsage(err, program, defaults);
        return Exit{0};
      }
      return bad("flag provided but not defined: -" + name);
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + name);
      value = args[++i];
    }
    cfg.*opt->field = *value;
  }
  cfg.data_dir = AbsolutePath(cfg.data_dir);
  return cfg;
}

void WipeAdminPassword(int argc, char** argv) {
  // The same walk as Parse: every option takes a value, inline after "=" or next.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-' || arg == "--") return;  // options end here
    arg.remove_prefix(arg[1] == '-' ? 2 : 1);
    const size_t eq = arg.find('=');
    char* value = eq != std::string_view::npos ? argv[i] + (arg.data() - argv[i]) + eq + 1
                  : i + 1 < argc               ? argv[++i]
                                               : nullptr;
    if (arg.substr(0, eq) == "admin-password" && value != nullptr) {
      std::memset(value, 0, std::strlen(value));
    }
  }
}

}  // namespace qv::config
