#pragma once

#include <string>

namespace jexobase::testing {

// Where the shipped libjexobase_shared.so is for tests that inspect or load
// it: beside the test binaries' directory in the build tree, or where
// JEXOBASE_SHARED_LIBRARY names it.
std::string SharedLibraryPath();

}  // namespace jexobase::testing
