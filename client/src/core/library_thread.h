#pragma once

namespace jexobase {

// Marks the threads the library starts, so that a public call can tell
// whether it comes from the host's own thread or from inside one of the
// library's (a web request, a secret-store read or a line that a worker hands
// the host): a take-down asked for there must not join the thread it runs on.
class LibraryThread {
 public:
  // Called first on every thread the library starts.
  static void MarkCurrent();
  static bool Current();
};

}  // namespace jexobase
