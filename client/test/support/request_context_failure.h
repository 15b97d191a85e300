#pragma once

#include <string>

namespace jexobase::testing {

// The report of every test program for a wait of a peer's request on a
// context that does not derive from the request's
// (core/request_context_check.h): the running test fails, whichever thread
// waited.
void FailRunningTestOnRequestContext(const std::string& what);

}  // namespace jexobase::testing
