// The process-wide log on standard error, lines written with fmt's format strings.
#pragma once

#include <fmt/core.h>

#include "core/log_line.h"

namespace qv {

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv
