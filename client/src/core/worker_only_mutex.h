#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace jexobase {

class Context;

// A mutex that only the library's own worker threads take, never a public
// call: a step that must run alone over several waits for the host (a
// sign-in's device-key set-up) holds one. The host's thread never needs it
// to answer, so a thread that holds it may wait for the host and call it.
// Test builds leave it out of the held-mutex count and report a lock taken
// inside a public call, where that promise would break.
class WorkerOnlyMutex {
 public:
  void lock();
  void unlock();
  // Waits for the turn and takes it, as lock() does, unless `ctx` is
  // cancelled first: then throws ContextCanceledException, holding nothing.
  void LockUnlessCanceled(Context& ctx);

 private:
  // Guards `held_` alone, never across the holder's turn: a thread that
  // holds the turn holds no mutex.
  std::mutex mutex_;
  std::condition_variable freed_;
  bool held_ = false;
  // The watch the holder's thread runs under, which a waiter names.
  std::uint64_t holder_ = 0;
};

}  // namespace jexobase
