#include "support/request_context_failure.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

void FailRunningTestOnRequestContext(const std::string& what) {
  ADD_FAILURE() << "a peer's request waited on a context its cancels do not reach: " << what;
}

}  // namespace jexobase::testing
