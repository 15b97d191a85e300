/*
 * Reports through GoogleTest's ADD_FAILURE, which is non-fatal: the test is marked failed and the
 * caller carries on.
 */
#include "support/frame_object_failure.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

void FailRunningTestOnFrameObject(const std::string& what) {
  ADD_FAILURE() << what << " reached the host without a pass of its own object's gate";
}

}  // namespace jexobase::testing
