// The start-up check of the data directory: what it holds (the database with every
// secret, the connector executable in bin/) must be the panel's alone, and writable.
#pragma once

#include <string>

#include "core/error.h"

namespace qv {

// Checks the data directory `dir` before a serving panel opens its store. A path that
// does not exist yet passes (the store creates it with mode 0700), and so does one that
// is not a directory (the store reports that).
//
// `dir` and `dir`/bin, when writable by group or others, are refused with a message
// ending "fix it with: chmod 700 <path>" — unless the panel's own effective user owns
// them and they are not shared directories (sticky bit, like /tmp), in which case they
// are tightened to 0700 with one log line. Another user could otherwise plant a
// connector the panel runs, or replace the database it trusts.
//
// A `dir` in which the panel cannot create a file, or whose quorvane.db it cannot open
// for writing, is refused: every login would otherwise fail later. The check creates
// and removes one file. Not thread-safe with respect to other users of `dir`.
[[nodiscard]] Status CheckDataDir(const std::string& dir);

}  // namespace qv
