#include "support/peer_shadow_host_task_failure.h"

#include <gtest/gtest.h>

namespace jexobase::testing {

void FailRunningTestOnPeerShadowHostTask(const std::string& task_type) {
  ADD_FAILURE() << "a peer's shadow pushed a task for the host's app: " << task_type;
}

}  // namespace jexobase::testing
