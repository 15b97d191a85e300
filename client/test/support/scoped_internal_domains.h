#pragma once

// Changes to MockEmailKeyFinder's process-wide list of internal mail domains
// for one test: the given domains are added now, and when the scope ends the
// list is back to its built-in domains, whatever the test did to it.

#include <string>
#include <vector>

namespace jexobase::testing {

class ScopedInternalDomains {
 public:
  explicit ScopedInternalDomains(const std::vector<std::string>& added = {});
  ~ScopedInternalDomains();
  ScopedInternalDomains(const ScopedInternalDomains&) = delete;
  ScopedInternalDomains& operator=(const ScopedInternalDomains&) = delete;
};

}  // namespace jexobase::testing
