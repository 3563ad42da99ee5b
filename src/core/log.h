// The process-wide log on standard error: "YYYY/MM/DD HH:MM:SS message".
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace qv {

// Writes one line with the local date and time in front. Thread-safe.
void LogLine(std::string_view message);

template <class... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace qv
