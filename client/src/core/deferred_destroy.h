#pragma once

namespace jexobase {

// Lets a host destroy an entry object from inside one of the callbacks that
// the object's Heartbeat makes: the destroy waits until the outermost
// Heartbeat has unwound, so that it never returns into a freed object.
// Heartbeat and the destroy both come on the host's main thread.
class DeferredDestroy {
 public:
  // A Heartbeat begins (it may run inside another one).
  void Enter() { ++depth_; }
  // It ends; true when a destroy waited for it, to be carried out now.
  bool Leave() { return --depth_ == 0 && pending_; }
  // True, and the destroy noted, while a Heartbeat runs; false when the
  // caller may destroy at once.
  bool Defer() {
    if (depth_ == 0) return false;
    pending_ = true;
    return true;
  }

 private:
  int depth_ = 0;
  bool pending_ = false;
};

}  // namespace jexobase
