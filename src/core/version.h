// The panel's version, set once by the build from the project version.
#pragma once

namespace qv {

inline constexpr char kVersion[] = QUORV_VERSION;

}  // namespace qv
