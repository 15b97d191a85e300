#pragma once

#include <chrono>
#include <memory>

#include "core/clock.h"
#include "core/context.h"

namespace jexobase {

// A worker's pause before it tries again, for `d` on `clock`. The thread
// does no work meanwhile, so the pause is told to the thread's watcher as a
// wait for an answer from outside is, and a cancel of `ctx`, which a watcher
// may send to make room, ends it: then it throws ContextCanceledException.
// Zero or negative durations return at once; one beyond the nanosecond
// range pauses for the longest the clock can.
void PauseUnlessCanceled(const std::shared_ptr<Context>& ctx, IClock& clock,
                         std::chrono::milliseconds d);

}  // namespace jexobase
