#pragma once

// A thread of the library's that whoever starts it joins (a pool's worker,
// the endpoint's, a timed dispatch's); the reaper's are the only others.
// Its entry function is wrapped so that a standard exception escaping it is
// reported on standard error with the thread's name, instead of ending the
// process.
// Its work is for the object the starting thread's work is for (test builds
// check each frame against it). Whoever starts a Thread joins it before
// destroying it; the destructor joins nothing.

#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "core/frame_object_check.h"
#include "core/library_thread.h"

namespace jexobase {

class Thread {
 public:
  // Calls (object->*method)() on the new thread.
  template <typename T>
  Thread(std::string name, void (T::*method)(), T* object)
      : Thread(std::move(name), [method, object] { (object->*method)(); }) {}

  // Calls the callable on the new thread.
  template <typename F>
  Thread(std::string name, F&& callable)
      : thread_(LibraryThread::Start(LibraryThread::Role::kJoinedByATakeDown,
                                     [name = std::move(name), callable = std::forward<F>(callable),
                                      starter = StartersFrameObject()]() mutable {
                                       starter.TakeOver();
                                       try {
                                         callable();
                                       } catch (const std::exception& e) {
                                         emergencyLog("jexobase: UNEXPECTED EXCEPTION in thread " +
                                                      name + ": " + e.what());
                                       }
                                     })) {}

  Thread(Thread&&) noexcept = default;
  Thread& operator=(Thread&&) noexcept = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  ~Thread() = default;

  // A thread never joins itself: that would wait forever, and the C library
  // throws instead (test builds also report it as a failed check).
  void join();
  bool joinable() const noexcept { return thread_.joinable(); }
  std::thread::id get_id() const noexcept { return thread_.get_id(); }

  // Writes text and a newline to standard error and flushes it.
  static void emergencyLog(const std::string& text);

 private:
  std::thread thread_;
};

}  // namespace jexobase
