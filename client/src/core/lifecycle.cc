#include "core/lifecycle.h"

#include <utility>

#include "core/library_thread.h"

namespace jexobase {

Lifecycle::Lifecycle(std::function<void()> take_down, std::function<void()> ask_uninit,
                     std::function<void()> cut_host_off)
    : take_down_(std::move(take_down)),
      ask_uninit_(std::move(ask_uninit)),
      cut_host_off_(std::move(cut_host_off)) {}

bool Lifecycle::Init(const std::function<bool()>& start) {
  bool take_down_first = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ == State::kUp && take_down_pending_ && mayTakeDownNow()) {
      state_ = State::kStopping;
      take_down_pending_ = false;
      changer_ = std::this_thread::get_id();
      take_down_first = true;
    } else if (state_ == State::kUp) {
      return !take_down_pending_;
    } else if (state_ != State::kDown) {
      return false;
    }
  }
  if (take_down_first) takeDown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have begun a life while the take-down ran.
    if (state_ != State::kDown) return state_ == State::kUp && !take_down_pending_;
    state_ = State::kStarting;
    changer_ = std::this_thread::get_id();
  }
  bool up = false;
  try {
    up = start();
  } catch (...) {
    // start reports its own failures; the object stays down.
  }
  bool asked_down = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = up ? State::kUp : State::kDown;
    if (!up) take_down_pending_ = false;
    asked_down = take_down_pending_;
  }
  // An Uninit asked while the object started takes it down once this call
  // has returned.
  if (asked_down) ask_uninit_();
  return up;
}

void Lifecycle::Uninit() {
  UninitTurn turn = UninitTurn::kNothing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    turn = uninitTurn();
  }
  if (turn == UninitTurn::kCutOff) cut_host_off_();
  if (turn == UninitTurn::kTakeDown) takeDown();
}

Lifecycle::UninitTurn Lifecycle::uninitTurn() {
  switch (state_) {
    case State::kDown:
      take_down_pending_ = false;
      return UninitTurn::kNothing;
    case State::kStarting:
      take_down_pending_ = true;
      return UninitTurn::kNothing;
    case State::kStopping:
      return changer_ == std::this_thread::get_id() ? UninitTurn::kNothing : UninitTurn::kCutOff;
    case State::kUp:
      if (!mayTakeDownNow()) {
        take_down_pending_ = true;
        return UninitTurn::kNothing;
      }
      state_ = State::kStopping;
      take_down_pending_ = false;
      changer_ = std::this_thread::get_id();
      return UninitTurn::kTakeDown;
  }
  return UninitTurn::kNothing;
}

bool Lifecycle::mayTakeDownNow() const { return uses_ == 0 && !LibraryThread::Current(); }

void Lifecycle::takeDown() {
  try {
    take_down_();
  } catch (...) {
    // The steps report their own failures; the object ends down.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  state_ = State::kDown;
}

bool Lifecycle::Up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kUp && !take_down_pending_;
}

Lifecycle::Use::Use(Lifecycle& lifecycle) : lifecycle_(lifecycle) {
  std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
  ++lifecycle_.uses_;
  up_ = lifecycle_.state_ == State::kUp && !lifecycle_.take_down_pending_;
}

Lifecycle::Use::~Use() {
  bool ask = false;
  {
    std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
    --lifecycle_.uses_;
    ask = lifecycle_.state_ == State::kUp && lifecycle_.take_down_pending_ &&
          lifecycle_.mayTakeDownNow();
  }
  if (!ask) return;
  try {
    lifecycle_.ask_uninit_();
  } catch (...) {
    // The take-down stays pending for the next call.
  }
}

}  // namespace jexobase
