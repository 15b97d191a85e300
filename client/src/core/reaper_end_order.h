#pragma once

namespace jexobase {

// For what a reaper's step may use that registers its own cleanup at the
// program's end on its first use (the crypto library): exit handlers run in
// the reverse order of their registration, so `start` runs once, just
// before the reaper registers the end's wait for its steps (core/reaper.h),
// and that cleanup runs only after the wait, whichever use came first. Set
// by the layer that owns it, once, before any step is counted (at the
// program's start).
void StartBeforeTheReapersEndWait(void (*start)());

}  // namespace jexobase
