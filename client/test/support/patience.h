#pragma once

#include <chrono>

namespace jexobase::testing {

// How long, in real time, a fixture waits for what a sound library does
// without delay (an answer, a callback, a thread's end): long enough that a
// sanitized build on a loaded machine never runs it out, so that only a
// fault does. No wait for something that must not happen uses it.
inline constexpr std::chrono::seconds kPatience{60};

}  // namespace jexobase::testing
