#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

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

// Runs `work` on a thread of its own, as a library worker that needs no
// host: it must pause on `clock` for each of `pauses` in turn and then end.
// Each pause must be a wait on `clock`, told to the thread's watcher, that
// ends once the test has moved the clock by the pause and not before:
// `steps` counts what the work has done (the requests or reads it made),
// and must not move while the pause lasts. Work that ends, or never waits
// on `clock` (it waits on another clock), fails the row; so does work still
// waiting after its last pause, which is then ended by moving `clock` on.
// Other waits on `clock` may be under way; what the work throws is thrown
// here.
void ExpectWorkPausesOn(ManualClock& clock, const std::vector<std::chrono::milliseconds>& pauses,
                        const std::function<std::size_t()>& steps,
                        const std::function<void()>& work);

}  // namespace jexobase::testing
