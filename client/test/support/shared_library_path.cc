#include "support/shared_library_path.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace jexobase::testing {

// The build tree holds client/libjexobase_shared.so and the tests in
// client/test/.
std::string SharedLibraryPath() {
  if (const char* env = std::getenv("JEXOBASE_SHARED_LIBRARY")) return env;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return {};
  std::string dir(exe, static_cast<size_t>(n));
  dir.resize(dir.rfind('/'));
  return dir + "/../libjexobase_shared.so";
}

}  // namespace jexobase::testing
