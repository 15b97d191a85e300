#pragma once

#include <cstdint>
#include <string>

namespace jexobase {

// A thread of the library that blocks for what it does not make itself
// (the host's answer to a web request, a peer's answer to a call, a turn or
// a result another thread holds) does no work meanwhile. Whoever runs work
// on a thread may watch for that: while a watcher is set on the thread,
// each such wait tells it when it begins and when it ends, so that the
// thread's owner can run other work on another thread meanwhile. Only a
// wait that a cancel of its context ends is told: a watcher may cancel one
// to make room. Each wait names where its answer comes from: the address
// of the server it waits for, or empty when it waits for the host itself
// or for what another thread holds; `for_the_host` tells those two apart
// (a secret-store read, a task the host's main thread runs). A wait for
// what another thread holds names its `holder`: the watch that thread ran
// under when it took what is waited for (OutsideWaitWatch::Running), 0 when
// none is known. A wait for what the host's own thread holds is a wait for
// the host. A WaitBegins that throws fails the wait with its exception, and
// is followed by WaitEnds.
class OutsideWaitWatcher {
 public:
  virtual void WaitBegins(const std::string& origin, bool for_the_host,
                          std::uint64_t holder) = 0;
  virtual void WaitEnds() = 0;

 protected:
  ~OutsideWaitWatcher() = default;
};

// Sets `watcher` (not owned; null for none) on the calling thread for the
// scope's life, and puts back the one set before. Each watch has a number
// of its own, never reused in the process.
class OutsideWaitWatch {
 public:
  explicit OutsideWaitWatch(OutsideWaitWatcher* watcher);
  ~OutsideWaitWatch();
  OutsideWaitWatch(const OutsideWaitWatch&) = delete;
  OutsideWaitWatch& operator=(const OutsideWaitWatch&) = delete;

  std::uint64_t Number() const { return number_; }
  // The number of the watch the calling thread runs under, or carries (see
  // CallersWorkHandoff): what the thread takes that others wait for, it
  // holds for that watch. With none, kTheHostsThread on the host's own
  // thread (inside a public call), whose holds end as the host answers; 0
  // elsewhere.
  static std::uint64_t Running();
  // Numbers no watch.
  static constexpr std::uint64_t kTheHostsThread = ~std::uint64_t{0};

 private:
  OutsideWaitWatcher* const previous_;
  const std::uint64_t previous_number_;
  const std::uint64_t number_;
};

class CallersWorkHandoff;

// The watch a thread carries: the one whose work it does for a caller
// (core/callers_work_handoff.h, which alone moves it).
class CarriedWatch {
 private:
  friend class CallersWorkHandoff;
  // Makes `watch` the one the calling thread carries and returns the one
  // it carried before.
  static std::uint64_t Exchange(std::uint64_t watch);
};

// Names, for the scope's life, the server whose answers the calling
// thread's waits are for (see OutsideWaitWatcher), and puts back the one
// named before.
class OutsideWaitOrigin {
 public:
  explicit OutsideWaitOrigin(std::string address);
  ~OutsideWaitOrigin();
  OutsideWaitOrigin(const OutsideWaitOrigin&) = delete;
  OutsideWaitOrigin& operator=(const OutsideWaitOrigin&) = delete;

 private:
  std::string previous_;
};

// One such wait, told to the calling thread's
// watcher, if any, at its start and end. Opened with no mutex held: the
// watcher may take its own.
class OutsideWait {
 public:
  // What a wait is for when no server is named on the thread.
  enum class Unnamed { kAnotherThread, kTheHost };

  // Whether a watcher is set on the calling thread now: every wait there
  // must be one a cancel ends.
  static bool Watched();

  // A wait for the answer of the server named on the thread; when none is
  // named, for `unnamed`. A wait for the host's answer to a web request is
  // for the server it goes to.
  explicit OutsideWait(Unnamed unnamed = Unnamed::kAnotherThread);
  // A wait for what the thread of `holder`'s watch holds (see
  // OutsideWaitWatcher).
  explicit OutsideWait(std::uint64_t holder);
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  OutsideWait(Unnamed unnamed, std::uint64_t holder);

  OutsideWaitWatcher* const watcher_;
};

}  // namespace jexobase
