#pragma once

#include "core/clock.h"
#include "support/heartbeat_pump.h"
#include "support/manual_clock.h"

namespace jexobase::testing {

// Runs, through `pump`, work that waits ten seconds of `clock`'s time for
// what never comes: the pump must fail the row and then end the work by
// moving `clock` on, rather than hang the row.
void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock);
// The same for work that waits on `waited_on`, the clock a user's work
// reads: it must be `clock`, which the pump moves, for the moves to end the
// wait. The hosts' time moves on no further than the wait needs, so work
// that waits on a clock nobody moves fails the row even once its own time
// ends it.
void ExpectPumpEndsWorkWaitingOn(HeartbeatPump& pump, ManualClock& clock, IClock& waited_on);

}  // namespace jexobase::testing
