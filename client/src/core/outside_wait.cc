#include "core/outside_wait.h"

#include <utility>

namespace jexobase {

namespace {

thread_local OutsideWaitWatcher* current_watcher = nullptr;
thread_local std::string current_origin;

}  // namespace

OutsideWaitWatch::OutsideWaitWatch(OutsideWaitWatcher* watcher) : previous_(current_watcher) {
  current_watcher = watcher;
}

OutsideWaitWatch::~OutsideWaitWatch() { current_watcher = previous_; }

OutsideWaitOrigin::OutsideWaitOrigin(std::string address)
    : previous_(std::exchange(current_origin, std::move(address))) {}

OutsideWaitOrigin::~OutsideWaitOrigin() { current_origin = std::move(previous_); }

bool OutsideWait::Watched() { return current_watcher != nullptr; }

OutsideWait::OutsideWait(Unnamed unnamed) : watcher_(current_watcher) {
  if (watcher_ == nullptr) return;
  // A wait inside the watcher's own call is told nothing.
  current_watcher = nullptr;
  try {
    watcher_->WaitBegins(current_origin, current_origin.empty() && unnamed == Unnamed::kTheHost);
  } catch (...) {
    // No wait begins, and the destructor does not run: what the watcher
    // counted of it is given back, and it goes on watching the thread.
    watcher_->WaitEnds();
    current_watcher = watcher_;
    throw;
  }
}

OutsideWait::~OutsideWait() {
  if (watcher_ != nullptr) watcher_->WaitEnds();
  current_watcher = watcher_;
}

}  // namespace jexobase
