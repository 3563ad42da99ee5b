// Where this build keeps what the tests need: the panel it built, the checkout it was
// built from, the fake connector script. Only build_paths.cpp knows them, so that every
// other test file compiles the same in any checkout and a compiler cache can share it.
#pragma once

#include <string>

namespace qv::testing {

// The panel executable of this build.
std::string BuiltPanelPath();
// The checkout the tests were built from.
std::string SourceDir();
// The fake connector script, which tests copy to where the panel looks for a connector.
std::string FakeConnectorSource();

}  // namespace qv::testing
