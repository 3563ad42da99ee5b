// Timestamps in the one text form the panel writes: RFC 3339, UTC, whole seconds, "Z".
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

using SysSeconds = std::chrono::sys_seconds;

// "2026-01-02T03:04:05Z" for `t`.
std::string FormatTimestamp(SysSeconds t);
// The current time in that form.
std::string NowTimestamp();
SysSeconds NowSeconds();
// Parses RFC 3339 text (any offset, optional fraction); nullopt when it does not parse.
std::optional<SysSeconds> ParseTimestamp(std::string_view text);

}  // namespace qv
