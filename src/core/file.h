// Reading a whole file with plain reads.
#pragma once

#include <optional>
#include <string>

namespace qv {

// The whole content of `path`; nullopt when it cannot be opened or a read fails. Plain
// reads, no stream that throws: a /proc file whose process ends mid-read fails the read
// (ESRCH), which is an answer, not an exception.
std::optional<std::string> ReadWholeFile(const std::string& path);

}  // namespace qv
