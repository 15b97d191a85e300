#pragma once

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
// of the server it waits for, or empty when it waits for the host or for
// what another thread holds. A WaitBegins that throws fails the wait with
// its exception, and is followed by WaitEnds.
class OutsideWaitWatcher {
 public:
  virtual void WaitBegins(const std::string& origin) = 0;
  virtual void WaitEnds() = 0;

 protected:
  ~OutsideWaitWatcher() = default;
};

// Sets `watcher` (not owned; null for none) on the calling thread for the
// scope's life, and puts back the one set before.
class OutsideWaitWatch {
 public:
  explicit OutsideWaitWatch(OutsideWaitWatcher* watcher);
  ~OutsideWaitWatch();
  OutsideWaitWatch(const OutsideWaitWatch&) = delete;
  OutsideWaitWatch& operator=(const OutsideWaitWatch&) = delete;

 private:
  OutsideWaitWatcher* const previous_;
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
  // Whether a watcher is set on the calling thread now: every wait there
  // must be one a cancel ends.
  static bool Watched();

  OutsideWait();
  ~OutsideWait();
  OutsideWait(const OutsideWait&) = delete;
  OutsideWait& operator=(const OutsideWait&) = delete;

 private:
  OutsideWaitWatcher* const watcher_;
};

}  // namespace jexobase
