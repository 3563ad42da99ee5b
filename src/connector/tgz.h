// The connector executable out of a gzip-compressed tar release asset.
#pragma once

#include <string>

#include "core/error.h"

namespace qv::connector {

// Writes the first regular-file entry of the archive at `archive_path` whose last path
// element starts with "cloudflared" to `dest` (created or truncated, mode 0700).
// Entry names are only matched, never used as paths. Fails with
// "压缩包中未找到隧道程序可执行文件" when no entry qualifies, with libarchive's text for
// data that is not a gzip tar, and with the system's text when `dest` cannot be
// written; `dest` is removed on every failure after it was opened.
[[nodiscard]] Status ExtractTGZBinary(const std::string& archive_path, const std::string& dest);

}  // namespace qv::connector
