// Password recovery from the command line: `quorvane -reset-admin-password`.
#pragma once

#include <ostream>

#include "config/config.h"

namespace qv::maintenance {

// Sets the password of account `cfg.user` to `cfg.reset_password_value` (or, when that is
// empty, `cfg.admin_password`), requires a change at the next login and ends every session
// of the account. Safe while a panel serves the same data directory: the store waits for
// its write lock. Writes one line to `out` and answers 0; on failure logs why and answers 1.
int ResetPassword(const config::Config& cfg, std::ostream& out);

}  // namespace qv::maintenance
