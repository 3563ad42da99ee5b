// The configuration document from the command line: `quorvane -export FILE` and
// `quorvane -import FILE [-confirm]`.
//
// An export only reads the database, so it runs beside a running panel. An import's dry
// run does too; applying one publishes at Cloudflare from this process, so it is refused
// while a panel runs on the directory (the panel's own publications would race with it):
// stop the panel, or import through the console or POST /api/import instead.
#pragma once

#include <ostream>

#include "config/config.h"

namespace qv::maintenance {

// Writes the export document of `cfg.data_dir` to `cfg.export_file` ("-": `out`); a line
// saying where to `out`. 0, or 1 with the reason logged.
int ExportConfiguration(const config::Config& cfg, std::ostream& out);
// Prints the dry run of importing `cfg.import_file`, one line per hostname and a summary;
// with `cfg.confirm` applies it and prints the outcome. 0 when it could be read (and
// applied), 1 with the reason logged otherwise.
int ImportConfiguration(const config::Config& cfg, std::ostream& out);

}  // namespace qv::maintenance
