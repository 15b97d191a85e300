#pragma once

#include <cstddef>
#include <functional>

namespace jexobase::testing {

// How many threads the test process has right now, read from the kernel
// (Linux) so that no thread can hide; a sanitizer runtime's own background
// thread, if any, is always among them. A thread that has begun to end is
// not: one just joined is still listed for a while, longer the busier the
// machine, and would count in a baseline that no later count matches.
std::size_t ThreadCount();
// How many file descriptors the test process holds open right now, read
// from the kernel (Linux) in the same way.
std::size_t OpenDescriptorCount();

// Waits until the process has at most `limit` threads: a thread that ends
// on its own (a reaper's, a finished helper's) may still be running.
// Returns the last count, above `limit` when it never fell that far within
// ten seconds of real time.
std::size_t ThreadCountOnceAtMost(std::size_t limit);

// Waits in the same way until `count()` is at most `limit`: work that ended
// may still be letting go of what it held (a library thread's last Context,
// a finished task's). Returns the last count.
std::size_t CountOnceAtMost(const std::function<std::size_t()>& count, std::size_t limit);

}  // namespace jexobase::testing
