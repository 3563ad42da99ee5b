/*
 * Returns three paths from macros that the compile command must define.
 */
#include "support/build_paths.h"

namespace qv::testing {

std::string BuiltPanelPath() { return QUORVANE_BIN; }
std::string SourceDir() { return QUORV_SOURCE_DIR; }
std::string FakeConnectorSource() { return QUORV_FAKE_CONNECTOR; }

}  // namespace qv::testing
