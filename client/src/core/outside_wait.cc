#include "core/outside_wait.h"

namespace jexobase {

namespace {

thread_local OutsideWaitWatcher* current_watcher = nullptr;

}  // namespace

OutsideWaitWatch::OutsideWaitWatch(OutsideWaitWatcher* watcher) : previous_(current_watcher) {
  current_watcher = watcher;
}

OutsideWaitWatch::~OutsideWaitWatch() { current_watcher = previous_; }

bool OutsideWait::Watched() { return current_watcher != nullptr; }

OutsideWait::OutsideWait() : watcher_(current_watcher) {
  // A wait inside the watcher's own call is told nothing.
  current_watcher = nullptr;
  if (watcher_ != nullptr) watcher_->WaitBegins();
}

OutsideWait::~OutsideWait() {
  if (watcher_ != nullptr) watcher_->WaitEnds();
  current_watcher = watcher_;
}

}  // namespace jexobase
