#pragma once

#include <string>

namespace jexobase::testing {

// The report of every test program for a task for the host's app pushed
// while a peer's shadow is served (core/peer_shadow_scope.h): the running
// test fails, whichever thread pushed it.
void FailRunningTestOnPeerShadowHostTask(const std::string& task_type);

}  // namespace jexobase::testing
