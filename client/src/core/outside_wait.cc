#include "core/outside_wait.h"

#include <atomic>
#include <utility>

#include "core/public_call.h"

namespace jexobase {

namespace {

thread_local OutsideWaitWatcher* current_watcher = nullptr;
thread_local std::uint64_t current_watch = 0;
std::atomic<std::uint64_t> g_watches{0};
thread_local std::string current_origin;

}  // namespace

OutsideWaitWatch::OutsideWaitWatch(OutsideWaitWatcher* watcher)
    : previous_(current_watcher),
      previous_number_(current_watch),
      number_(watcher != nullptr ? ++g_watches : 0) {
  current_watcher = watcher;
  current_watch = number_;
}

OutsideWaitWatch::~OutsideWaitWatch() {
  current_watcher = previous_;
  current_watch = previous_number_;
}

std::uint64_t OutsideWaitWatch::Running() {
  if (current_watch != 0) return current_watch;
  return PublicCall::Inside() ? kTheHostsThread : 0;
}

std::uint64_t CarriedWatch::Exchange(std::uint64_t watch) {
  return std::exchange(current_watch, watch);
}

OutsideWaitOrigin::OutsideWaitOrigin(std::string address)
    : previous_(std::exchange(current_origin, std::move(address))) {}

OutsideWaitOrigin::~OutsideWaitOrigin() { current_origin = std::move(previous_); }

bool OutsideWait::Watched() { return current_watcher != nullptr; }

OutsideWait::OutsideWait(Unnamed unnamed) : OutsideWait(unnamed, 0) {}

OutsideWait::OutsideWait(std::uint64_t holder)
    : OutsideWait(
          holder == OutsideWaitWatch::kTheHostsThread ? Unnamed::kTheHost : Unnamed::kAnotherThread,
          holder == OutsideWaitWatch::kTheHostsThread ? 0 : holder) {}

OutsideWait::OutsideWait(Unnamed unnamed, std::uint64_t holder) : watcher_(current_watcher) {
  if (watcher_ == nullptr) return;
  // A wait inside the watcher's own call is told nothing.
  current_watcher = nullptr;
  try {
    watcher_->WaitBegins(current_origin, current_origin.empty() && unnamed == Unnamed::kTheHost,
                         holder);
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
