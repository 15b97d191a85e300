#pragma once

#include <functional>

namespace jexobase {

// Test builds: `hook` runs on the closing thread at the start of every
// HostGate::AwaitCallsElsewhere (core/host_gate.h), before it waits for the
// host calls under way on other threads: where a test lets such a call go on.
// Other builds ignore it. Null removes it.
void SetHostGateAwaitHookForTests(std::function<void()> hook);

}  // namespace jexobase
