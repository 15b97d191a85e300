#pragma once

#include <optional>

#include "core/host_gate.h"

namespace jexobase {

// Enters the gate of the pass this thread took last, for a further host
// call of the call under way; none outside every pass. Unchecked for a
// second call under it: a host may call back in from the call it serves.
std::optional<HostGate::Pass> EnterForTheCallUnderWay();

// Makes `call`, a further host call of the host call this thread is making
// (the library's own default of a host method, which serves one call with
// several: GetMeetingValues read key by key), with a pass of its own through
// that call's gate. Once the gate is closed, `call` is not made and
// ThrowHostCutOff throws instead. Outside every pass (a host calling the
// default itself) `call` is made as it is.
template <typename Call>
auto CallHostAgain(Call&& call) -> decltype(call()) {
  const std::optional<HostGate::Pass> pass = EnterForTheCallUnderWay();
  if (pass && !*pass) ThrowHostCutOff();
  return call();
}

}  // namespace jexobase
