// Command line and environment: option beats non-empty variable beats built-in default.
#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <map>
#include <sstream>

namespace qv::config {
namespace {

// Checks how Parse turns arguments and environment into either a Config or an Exit with a status,
// what it prints on the way, and how WipeAdminPassword removes passwords from argv. ParseWith
// feeds it a map in place of the real environment, so variables set on the test machine cannot
// change a result. Most cases sit in tables that name the expected fields and run through one
// loop. Cwd gives the base for expected data directories, because Parse makes relative ones
// absolute.
std::string Cwd() {
  char buf[PATH_MAX];
  return ::getcwd(buf, sizeof buf) ? buf : "";
}

// Keeps the parse result together with all text written to the error stream, so a test can check
// both or print the text when the result is of the wrong kind.
struct Outcome {
  std::variant<Config, Exit> result;
  std::string err;
};

Outcome ParseWith(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  std::ostringstream err;
  // Behaves like getenv: null for a name that is not there, a pointer for one that is, even when
  // its value is empty. That lets the tables tell an unset variable from an empty one. The
  // pointers lead into env, which outlives the Parse call.
  auto lookup = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  auto result = Parse(args, lookup, err);
  return {std::move(result), err.str()};
}

TEST(Parse, PrecedenceTable) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string listen, data, password;
  };
  const std::string cwd = Cwd();
  // An empty variable falls through to the default, but an empty value after an equals sign counts
  // and beats the variable. An option without an equals sign takes the next argument whatever it
  // looks like, so "-secret-" is a password. In "./a/../b//c/" the ".." cancels "a", and the
  // doubled and trailing slashes go, which leaves /b/c under the working directory.
  const Case cases[] = {
      {"built-in defaults", {}, {}, "127.0.0.1:8787", cwd + "/data", ""},
      {"empty variables count as unset",
       {},
       {{"QUORV_LISTEN", ""}, {"QUORV_DATA", ""}, {"QUORV_ADMIN_PASSWORD", ""}},
       "127.0.0.1:8787",
       cwd + "/data",
       ""},
      {"variables replace defaults, untrimmed",
       {},
       {{"QUORV_LISTEN", " :9000"}, {"QUORV_DATA", "/srv/q"}, {"QUORV_ADMIN_PASSWORD", " pw "}},
       " :9000",
       "/srv/q",
       " pw "},
      {"options beat variables",
       {"-listen", "0.0.0.0:1", "-data=/opt/d", "--admin-password", "x"},
       {{"QUORV_LISTEN", ":9000"}, {"QUORV_DATA", "/srv/q"}, {"QUORV_ADMIN_PASSWORD", "pw"}},
       "0.0.0.0:1",
       "/opt/d",
       "x"},
      {"double dash with equals", {"--listen=[::1]:80"}, {}, "[::1]:80", cwd + "/data", ""},
      {"an empty value after equals is a value",
       {"-admin-password="},
       {{"QUORV_ADMIN_PASSWORD", "pw"}},
       "127.0.0.1:8787",
       cwd + "/data",
       ""},
      {"a value may start with a dash",
       {"-admin-password", "-secret-"},
       {},
       "127.0.0.1:8787",
       cwd + "/data",
       "-secret-"},
      {"the last of a repeated option wins",
       {"-listen", ":1", "-listen", ":2"},
       {},
       ":2",
       cwd + "/data",
       ""},
      {"parsing stops at the first non-option",
       {"serve", "-listen", ":1"},
       {},
       "127.0.0.1:8787",
       cwd + "/data",
       ""},
      {"a lone dash is not an option",
       {"-", "-listen", ":1"},
       {},
       "127.0.0.1:8787",
       cwd + "/data",
       ""},
      {"double dash ends the options",
       {"--", "-listen", ":1"},
       {},
       "127.0.0.1:8787",
       cwd + "/data",
       ""},
      {"relative data joined to the working directory and cleaned",
       {"-data", "./a/../b//c/"},
       {},
       "127.0.0.1:8787",
       cwd + "/b/c",
       ""},
      {"absolute data cleaned", {"-data", "/x/./y/../z/"}, {}, "127.0.0.1:8787", "/x/z", ""},
  };
  for (const auto& c : cases) {
    auto out = ParseWith(c.args, c.env);
    const auto* cfg = std::get_if<Config>(&out.result);
    // The error text is printed on failure because it holds the parser's reason for refusing.
    ASSERT_NE(cfg, nullptr) << c.name << ": " << out.err;
    EXPECT_EQ(cfg->listen, c.listen) << c.name;
    EXPECT_EQ(cfg->data_dir, c.data) << c.name;
    EXPECT_EQ(cfg->admin_password, c.password) << c.name;
    // A successful parse prints nothing, even when arguments after the first non-option are left
    // unread.
    EXPECT_EQ(out.err, "") << c.name;
  }
}

TEST(Parse, HelpAndBadCommandLines) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string first_line;  // "" when usage comes first
  };
  // Asking for help ends with status 0, a mistake with status 2. Help also counts after valid
  // options. For "-nope=1" the message names the option without its value.
  const Case cases[] = {
      {{"-h"}, 0, ""},
      {{"-help"}, 0, ""},
      {{"--help"}, 0, ""},
      {{"-listen", ":1", "-h"}, 0, ""},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-nope=1"}, 2, "flag provided but not defined: -nope"},
      {{"-listen"}, 2, "flag needs an argument: -listen"},
      {{"-data", "/d", "-admin-password"}, 2, "flag needs an argument: -admin-password"},
      {{"---listen", ":1"}, 2, "bad flag syntax: ---listen"},
      {{"-=x"}, 2, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto out = ParseWith(c.args);
    const auto* exit = std::get_if<Exit>(&out.result);
    ASSERT_NE(exit, nullptr) << c.args[0];
    EXPECT_EQ(exit->status, c.status) << c.args[0];
    std::string usage_start = "Usage of quorvane:\n";
    if (c.first_line.empty()) {
      // Searching backwards from position 0 can only match at the very start, so this is a prefix
      // test: nothing may come before the usage text.
      EXPECT_EQ(out.err.rfind(usage_start, 0), 0u) << out.err;
    } else {
      // For a mistake, the reason stands on a line of its own and the usage text follows it.
      EXPECT_EQ(out.err.rfind(c.first_line + "\n" + usage_start, 0), 0u) << out.err;
    }
  }
}

TEST(Parse, UsageNamesEveryOptionWithItsCurrentDefaultButNeverThePassword) {
  // Both variables are set so that the usage text could show either; the listen address must
  // appear and the password must not.
  auto out = ParseWith({"-h"}, {{"QUORV_LISTEN", ":7000"}, {"QUORV_ADMIN_PASSWORD", "hunter22"}});
  EXPECT_NE(out.err.find("-listen string\n    \tHTTP listen address (default \":7000\")"),
            std::string::npos)
      << out.err;
  // The usage shows the data default as written, while a parsed Config holds it joined to the
  // working directory.
  EXPECT_NE(out.err.find("-data string\n    \tdata directory (default \"./data\")"),
            std::string::npos)
      << out.err;
  // The option itself is still listed; only its current value is withheld.
  EXPECT_NE(out.err.find("-admin-password"), std::string::npos);
  EXPECT_EQ(out.err.find("hunter22"), std::string::npos) << out.err;
}

TEST(Parse, MaintenanceOptionsTable) {
  struct Case {
    std::vector<std::string> args;
    // Kept apart from the value, since a reset may be asked for without giving a new password.
    bool reset;
    std::string value, user, restore;
  };
  // The value of -reset-admin-password is optional. A following argument is taken unless it starts
  // with a dash, so in "-reset-admin-password -user ops" the value stays empty and the user is
  // ops. A password with a leading dash therefore needs the equals form.
  const Case cases[] = {
      {{}, false, "", "admin", ""},
      {{"-reset-admin-password"}, true, "", "admin", ""},
      {{"-reset-admin-password", "pw-next"}, true, "pw-next", "admin", ""},
      {{"-reset-admin-password", "-user", "ops"}, true, "", "ops", ""},
      {{"--reset-admin-password=-starts-with-dash"}, true, "-starts-with-dash", "admin", ""},
      {{"-reset-admin-password="}, true, "", "admin", ""},
      {{"-restore", "/tmp/copy.db"}, false, "", "admin", "/tmp/copy.db"},
  };
  for (const auto& c : cases) {
    // The variable is set in every case to show that it fills admin_password only and never
    // becomes the reset value.
    auto out = ParseWith(c.args, {{"QUORV_ADMIN_PASSWORD", "env-pw"}});
    const auto* cfg = std::get_if<Config>(&out.result);
    ASSERT_NE(cfg, nullptr) << out.err;
    EXPECT_EQ(cfg->reset_password, c.reset);
    EXPECT_EQ(cfg->reset_password_value, c.value);
    EXPECT_EQ(cfg->user, c.user);
    EXPECT_EQ(cfg->restore_file, c.restore);
    EXPECT_EQ(cfg->admin_password, "env-pw");
  }
  // Unlike the reset option, -restore cannot stand without its value.
  auto missing = ParseWith({"-restore"});
  ASSERT_NE(std::get_if<Exit>(&missing.result), nullptr);
  EXPECT_EQ(std::get<Exit>(missing.result).status, 2);
}

TEST(Parse, TlsCertificateAndKeyComeTogether) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string cert, key;  // when parsed
    bool refused;
  };
  // The pair is judged after options and variables are merged, so a certificate from the
  // environment and a key from an option go together. In the last case the repeated "-tls-key="
  // wins with an empty value, which leaves the certificate alone and is refused.
  const Case cases[] = {
      {"neither", {}, {}, "", "", false},
      {"both as options",
       {"-tls-cert", "/c.pem", "-tls-key=/k.pem"},
       {},
       "/c.pem",
       "/k.pem",
       false},
      {"both from the environment",
       {},
       {{"QUORV_TLS_CERT", "/c.pem"}, {"QUORV_TLS_KEY", "/k.pem"}},
       "/c.pem",
       "/k.pem",
       false},
      {"an option completes a variable",
       {"-tls-key", "/k2.pem"},
       {{"QUORV_TLS_CERT", "/c.pem"}},
       "/c.pem",
       "/k2.pem",
       false},
      {"the certificate alone", {"-tls-cert", "/c.pem"}, {}, "", "", true},
      {"the key alone", {}, {{"QUORV_TLS_KEY", "/k.pem"}}, "", "", true},
      {"a key emptied again",
       {"-tls-cert", "/c.pem", "-tls-key", "/k.pem", "-tls-key="},
       {},
       "",
       "",
       true},
  };
  for (const auto& c : cases) {
    auto out = ParseWith(c.args, c.env);
    if (c.refused) {
      const auto* exit = std::get_if<Exit>(&out.result);
      ASSERT_NE(exit, nullptr) << c.name;
      EXPECT_EQ(exit->status, 2) << c.name;
      // The whole text is compared, so this refusal prints its message without the usage text that
      // follows other mistakes.
      EXPECT_EQ(out.err,
                "-tls-cert and -tls-key go together (QUORV_TLS_CERT and QUORV_TLS_KEY): give "
                "both to serve HTTPS, or neither\n")
          << c.name;
      continue;
    }
    const auto* cfg = std::get_if<Config>(&out.result);
    ASSERT_NE(cfg, nullptr) << c.name << ": " << out.err;
    EXPECT_EQ(cfg->tls_cert, c.cert) << c.name;
    EXPECT_EQ(cfg->tls_key, c.key) << c.name;
  }
  auto usage = ParseWith({"-h"});
  EXPECT_NE(usage.err.find("  -tls-cert string\n"), std::string::npos) << usage.err;
  EXPECT_NE(usage.err.find("  -tls-key string\n"), std::string::npos) << usage.err;
}

TEST(WipeAdminPassword, ClearsBothPasswordsAndNothingElse) {
  // Every password here contains "secret" and no option name does, so one search covers them all.
  // The first list passes values as separate arguments, the second uses the equals form.
  std::vector<std::string> args = {"quorvane", "-admin-password",       "first-secret", "-user",
                                   "ops",      "-reset-admin-password", "next-secret",  "-data=/d"};
  std::vector<std::string> inline_args = {
      "quorvane", "--reset-admin-password=inline-secret", "-user", "ops", "-listen", ":1"};
  for (auto* list : {&args, &inline_args}) {
    std::vector<char*> argv;
    // The pointers lead into the strings' own buffers, so the wipe can work in place as it does on
    // a real argv.
    for (auto& a : *list) argv.push_back(a.data());
    WipeAdminPassword(int(argv.size()), argv.data());
    std::string joined;
    for (char* a : argv) joined += std::string(a) + " ";
    EXPECT_EQ(joined.find("secret"), std::string::npos) << joined;
    // The user name comes after a password in both lists, so finding it shows that the wipe
    // stopped at the end of the value.
    EXPECT_NE(joined.find("ops"), std::string::npos) << joined;
    EXPECT_NE(joined.find(list->back()), std::string::npos) << joined;
  }
}

}  // namespace
}  // namespace qv::config
