// Putting a backup copy back: `quorvane -restore FILE`, with the panel stopped.
#pragma once

#include <ostream>

#include "config/config.h"

namespace qv::maintenance {

// Checks `cfg.restore_file` and puts it in place of the database of `cfg.data_dir`,
// keeping the current one as "quorvane.db.before-restore-<UTC time>". Writes one line to
// `out` and answers 0; a refused copy, or a panel running on the directory, changes
// nothing, is logged with the reason and answers 1.
int Restore(const config::Config& cfg, std::ostream& out);

}  // namespace qv::maintenance
