/*
 * Recovers an account's password from the command line in steps that each stop on failure: choose
 * the password, check its length, confirm that the database file exists, hash, open the store,
 * reset. A failing step goes through Refuse, which logs the reason and gives the exit code 1.
 */
#include "maintenance/reset_password.h"

#include <filesystem>

#include "auth/password.h"
#include "core/log.h"
#include "store/store.h"

namespace qv::maintenance {

namespace {

// The same floor as a password change in the console.
constexpr size_t kMinPasswordBytes = 6;

int Refuse(std::string_view why) {
  Log("reset-admin-password: {}", why);
  return 1;
}

}  // namespace

int ResetPassword(const config::Config& cfg, std::ostream& out) {
  // The value given with the option wins; the configured admin password is used only when that
  // value is empty.
  const std::string& password =
      cfg.reset_password_value.empty() ? cfg.admin_password : cfg.reset_password_value;
  if (password.empty()) {
    return Refuse("no password given; set QUORV_ADMIN_PASSWORD or use -reset-admin-password=VALUE");
  }
  if (password.size() < kMinPasswordBytes) return Refuse("the password needs at least 6 bytes");
  const std::string db_path = cfg.data_dir + "/quorvane.db";
  // Opening would create an empty database; a mistyped -data must not pass silently.
  std::error_code ec;
  // The error_code overload answers false for a path it cannot examine instead of throwing, so
  // that case is refused here too.
  if (!std::filesystem::is_regular_file(db_path, ec)) return Refuse("no database at " + db_path);

  auto hash = auth::HashPassword(password);
  if (!hash) return Refuse(hash.error().text());
  auto opened = store::Store::Open(cfg.data_dir);
  if (!opened) return Refuse(opened.error().text());
  if (auto reset = (*opened)->ResetPassword(cfg.user, *hash); !reset) {
    // An unknown account gets a message of its own that names it; other store errors are passed on
    // as they are.
    if (reset.error().Is(ErrorKind::kNotFound)) {
      return Refuse("no account named \"" + cfg.user + "\"");
    }
    return Refuse(reset.error().text());
  }
  out << "password of account \"" << cfg.user
      << "\" reset: its sessions have ended and it must be changed at the next login\n";
  return 0;
}

}  // namespace qv::maintenance
