#pragma once

#include "support/heartbeat_pump.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Runs, through `pump`, work that waits ten seconds of `clock`'s time for
// what never comes: the pump must fail the row and then end the work by
// moving `clock` on, rather than hang the row.
void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock);

}  // namespace jexobase::testing
