#pragma once

#include <chrono>

namespace jexobase::testing {

// How long, in real time, a fixture waits for what a sound library does
// without delay (an answer, a callback, a thread's end): long enough that a
// sanitized build on a loaded machine never runs it out, so that only a
// fault does. No wait for something that must not happen uses it.
inline constexpr std::chrono::seconds kPatience{60};

// How long, in the hosts' time (the seconds their clocks are moved on), a
// fixture lets that time run for what the library does within deadlines of
// its own: many times the longest of them, so that only a fault runs it out.
inline constexpr std::chrono::seconds kHostsPatience{1800};

}  // namespace jexobase::testing
