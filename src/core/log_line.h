// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message". core/log.h adds
// the formatting front most code writes its lines with.
#pragma once

#include <string_view>

namespace qv {

// Writes one line with the local date and time in front. Thread-safe.
void LogLine(std::string_view message);

}  // namespace qv
