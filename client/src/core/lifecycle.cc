#include "core/lifecycle.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include "core/clock.h"
#include "core/frame_object_check.h"
#include "core/library_thread.h"
#include "core/reaper.h"

namespace jexobase {
namespace {

// Runs `cut_host_off`, then waits within `limit` on `clock` for the host
// calls of `life` under way on other threads. A host call that passed the
// gate before it closed may not have reached the host yet: the host must
// hear nothing once the cut-off returns. The call may wait for this thread,
// so the wait is bounded; a call the asking thread has already waited for
// (a web request waiting for it) costs that bound once, not once per wait.
void cutOffWithin(const std::function<void()>& cut_host_off, HostGate& gate, std::uint64_t life,
                  IClock& clock, std::chrono::nanoseconds limit) {
  cut_host_off();
  gate.AwaitCallsElsewhere(life, clock, limit);
}

}  // namespace

thread_local const Lifecycle* Lifecycle::library_ask_ = nullptr;

Lifecycle::Lifecycle(std::function<void()> take_down, std::function<void()> ask_uninit,
                     std::function<void()> cut_host_off)
    : take_down_(std::move(take_down)),
      ask_uninit_(std::move(ask_uninit)),
      cut_host_off_(std::move(cut_host_off)) {
  host_gate_->SetOwner(this);
}

// The gate may outlive the object, in what the object handed it to.
Lifecycle::~Lifecycle() { host_gate_->SetOwner(nullptr); }

bool Lifecycle::Init(const std::function<bool()>& start,
                     const std::function<void(const std::string& reason)>& refused,
                     const std::function<void()>& once_up) {
  bool take_down_first = false;
  const char* refusal = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A destroy asked (an Init queued behind it, say) ends the object's
    // lives: the host may have freed what this Init was handed.
    if (lives_ended_) return false;
    if (state_ == State::kUp && take_down_pending_ && beginTakeDown()) {
      take_down_first = true;
    } else if (state_ == State::kUp && !take_down_pending_) {
      return true;
    } else if (state_ == State::kUp) {
      // The take-down joins the library's threads, and a call under way
      // holds what it lets go of: it runs at the host's next call on a
      // thread of its own once no call holds the object, not here. An Init
      // asked through BehindPendingSteps waits for it; one that comes here
      // all the same would be taken down again by it.
      refusal = "refused: an Uninit still waits to take it down";
    } else if (state_ != State::kDown) {
      // Waiting could deadlock: that thread may sit in a host callback that
      // waits for this one. On this thread, the start or take-down under way
      // is the host's own call, still on its stack.
      if (changer_ != std::this_thread::get_id()) {
        refusal = "refused: another thread is starting or stopping it";
      } else if (state_ == State::kStarting) {
        refusal = "refused: called from inside its own Init";
      } else {
        refusal = "refused: called from inside its own take-down";
      }
    }
  }
  if (refusal != nullptr) {
    // The refusal answers an Init asked now: it is not of the life an
    // Uninit may have cut the host off from, and passes that cut-off.
    const HostGate::ForTheNextLife next_life(*host_gate_);
    try {
      refused(refusal);
    } catch (...) {
      // The refusal is answered all the same.
    }
    return false;
  }
  if (take_down_first) takeDown();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Another thread may have begun a life while the take-down ran, or a
    // destroy come that ends them.
    if (lives_ended_) return false;
    if (state_ != State::kDown) return state_ == State::kUp && !take_down_pending_;
    state_ = State::kStarting;
    changer_ = std::this_thread::get_id();
    budget_.reset();
    // A new life: its host calls may be made, also after a cut-off that
    // ended the last one.
    host_gate_->Open();
  }
  // The start, and the rest of the call once it brought the object up, hold
  // the object on this thread.
  const Reaper::Hold starting(host_gate_.get());
  const FrameObjectScope starting_object(*host_gate_);
  bool up = false;
  try {
    up = start();
  } catch (...) {
    // start reports its own failures; the object stays down.
  }
  bool cut_off = false;
  std::uint64_t life = 0;
  std::function<void()> destroy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = up ? State::kUp : State::kDown;
    if (!up) take_down_pending_ = false;
    cut_off = lives_ended_;
    if (cut_off) life = closeHostGate();
    // The rest of this call holds the object as any public call does: a
    // destroy or an Uninit from another thread waits for it to end.
    if (up) {
      ++uses_;
    } else {
      destroy = destroyDue();
    }
  }
  // What start made after the destroy cut the host off reaches it no more.
  if (cut_off) cutHostOff(life);
  if (!up) {
    if (destroy) carryOut(std::move(destroy));
    return false;
  }
  if (once_up && Up() && !cut_off) {
    try {
      once_up();
    } catch (...) {
      // once_up reports its own failures; the object is up.
    }
  }
  bool answer = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    answer = state_ == State::kUp && !take_down_pending_ && !lives_ended_;
  }
  // An Uninit or a destroy asked meanwhile is carried out once the outermost
  // public call on the thread has returned: the object is down by then, and
  // Init says so.
  endHold();
  return answer;
}

void Lifecycle::Uninit() {
  // Steps left for a host thread (an Init, say) were asked first: they run
  // first, here, or this Uninit waits behind them.
  if (!LibraryThread::Current()) {
    std::vector<std::function<bool()>> left;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      left = takeLeftSteps();
    }
    runSteps(left);
  }
  {
    std::shared_ptr<Keep> keep;
    // Released before `keep` ends, on every path: its end takes the lock.
    std::unique_lock<std::mutex> lock(mutex_);
    // So were the steps still waiting behind a take-down (an Init behind
    // one left pending): the host's Uninit runs after them, or the object
    // would end up as they leave it rather than as the host last asked. The
    // ask for that take-down is the one they wait behind: it carries out
    // the take-down still pending, or nothing once another call has.
    const bool asked = library_ask_ == this;
    if (asked) library_ask_ = nullptr;
    if (asked && !(state_ == State::kUp && take_down_pending_)) return;
    if (!asked && !after_take_down_.empty()) {
      keep = std::make_shared<Keep>(*this, Keep::HandedOn{});
      ++keeps_;
      after_take_down_.push_back([this, keep] {
        Uninit();
        return true;
      });
      // A library thread leaves them to the host's thread; a host thread
      // goes on to carry the take-down out, when it may, and they after it.
      if (LibraryThread::Current()) return;
    }
  }
  // The take-down's one budget begins here, before its first wait: the
  // waits below and those of the take-down's own steps all spend it.
  const TakeDownBudget budget = TakeDownBudgetOfThisLife();
  // A host call under way on one of the library's threads (a web request)
  // is let finish, within the budget, before the take-down that joins its
  // thread; one that outlasts it may wait for this thread, and the
  // take-down is left pending.
  awaitLibraryHostCallsIf(budget, [this] { return state_ == State::kUp && uses_ == 0; });
  UninitTurn turn = UninitTurn::kNothing;
  std::uint64_t life = 0;
  bool budget_ends = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    turn = uninitTurn();
    if (turn == UninitTurn::kCutOff) life = closeHostGate();
    budget_ends =
        state_ == State::kDown || (turn == UninitTurn::kCutOff && state_ != State::kStopping);
  }
  if (turn == UninitTurn::kCutOff) cutHostOff(life, budget);
  // The take-down left pending is carried out later, on a budget of its
  // own; one under way on another thread keeps spending the one it began.
  if (budget_ends) endTakeDownBudget();
  if (turn == UninitTurn::kTakeDown) takeDown();
}

Lifecycle::UninitTurn Lifecycle::uninitTurn() {
  switch (state_) {
    case State::kDown:
      take_down_pending_ = false;
      return UninitTurn::kNothing;
    case State::kStarting:
      // The Init under way may sit in a host callback that waits for this
      // thread: what it still hands the host, and the take-down it leaves,
      // come after this returns, so the host is cut off from them now.
      take_down_pending_ = true;
      return UninitTurn::kCutOff;
    case State::kStopping:
      return changer_ == std::this_thread::get_id() ? UninitTurn::kNothing : UninitTurn::kCutOff;
    case State::kUp:
      if (!beginTakeDown()) {
        // Carried out after this returns, by a call that may now wait for
        // this thread: neither it nor the take-down reaches the host any
        // more. The next Init opens the gate for its own life.
        take_down_pending_ = true;
        return UninitTurn::kCutOff;
      }
      return UninitTurn::kTakeDown;
  }
  return UninitTurn::kNothing;
}

void Lifecycle::awaitLibraryHostCallsIf(const TakeDownBudget& budget,
                                        const std::function<bool()>& nothing_else_holds_it) {
  if (LibraryThread::JoinedByATakeDown()) return;
  {
    // Otherwise the step stays pending whatever the library's threads do
    // (a call holds the object: the very one asking, from inside a host
    // callback, say), and one of them may be waiting for this thread: the
    // wait would only stall it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!nothing_else_holds_it()) return;
  }
  host_gate_->AwaitLibraryThreads(budget.Steady(), budget.Left());
}

void Lifecycle::BudgetTakeDownsOn(TakeDownClocks& clocks) { budget_clocks_ = &clocks; }

TakeDownBudget Lifecycle::TakeDownBudgetOfThisLife() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (budget_) return *budget_;
  }
  // Made outside the lock: it reads the clocks.
  std::optional<TakeDownBudget> begun;
  try {
    if (budget_clocks_ != nullptr) begun.emplace(budget_clocks_->Begin());
  } catch (...) {
    // Its clocks cannot be had: the system's steady time bounds it.
  }
  if (!begun) begun.emplace(*g_systemClock);
  std::lock_guard<std::mutex> lock(mutex_);
  if (!budget_) budget_ = std::move(begun);
  return *budget_;
}

void Lifecycle::endTakeDownBudget() {
  std::lock_guard<std::mutex> lock(mutex_);
  budget_.reset();
}

bool Lifecycle::mayTakeDownNow() const {
  return uses_ == 0 && !LibraryThread::JoinedByATakeDown() && !host_gate_->LibraryThreadsIn();
}

bool Lifecycle::beginTakeDown() {
  if (uses_ != 0 || LibraryThread::JoinedByATakeDown() || !host_gate_->TurnAwayLibraryThreads()) {
    return false;
  }
  state_ = State::kStopping;
  take_down_pending_ = false;
  changer_ = std::this_thread::get_id();
  return true;
}

void Lifecycle::PassLeftOnALibraryThread(std::uint64_t life) {
  std::function<void()> destroy;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    host_gate_->Leave(life);
    destroy = destroyDue();
  }
  // Nothing of the object is touched after this: the destroy may free it
  // (on a reaper thread, for its take-down joins this one).
  if (destroy) carryOut(std::move(destroy));
}

bool Lifecycle::queueBehindTakeDown(std::function<bool()>& step, Keep& keep, StepKind kind) {
  bool ask = false;
  std::vector<std::function<bool()>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // On a library thread, a take-down another thread has begun meanwhile
    // (the one left pending, say) is waited for too: run here, the step
    // would reach the host off its threads.
    const bool behind_pending = state_ == State::kUp && take_down_pending_;
    const bool behind_running = state_ == State::kStopping && LibraryThread::Current() &&
                                changer_ != std::this_thread::get_id();
    // A start reaches the host (its configuration read, its lines), and so
    // does a call only a host thread may run: not from one of the library's
    // threads.
    const bool leaves_it =
        !behind_pending && !behind_running && LibraryThread::Current() &&
        (kind == StepKind::kHostThreadOnly || (kind == StepKind::kInit && state_ != State::kUp));
    if (lives_ended_ || !(behind_pending || behind_running || steps_left_ || leaves_it)) {
      return false;
    }
    keep.handedOn();
    after_take_down_.push_back(std::move(step));
    if (leaves_it) steps_left_ = true;
    ask = behind_pending && mayTakeDownNow();
    // Asked on a host thread, the steps left run now, this one after them.
    left = takeLeftSteps();
  }
  carryOutLeftSteps(std::move(left));
  // This thread may carry the take-down out, once its outermost public call
  // has returned: the step then runs.
  if (ask) askForTakeDown(keep);
  return true;
}

void Lifecycle::askForTakeDown(const Keep& /*held*/) {
  const LibraryAsk asking(this);
  try {
    ask_uninit_();
  } catch (...) {
    // The take-down stays pending for the next call, or the destroy's.
  }
}

void Lifecycle::takeDown() {
  // This thread holds the object until the steps asked behind the
  // take-down have run here too.
  const Reaper::Hold stopping(host_gate_.get());
  try {
    take_down_();
  } catch (...) {
    // The steps report their own failures; the object ends down.
  }
  std::function<void()> destroy;
  std::vector<std::function<bool()>> after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = State::kDown;
    budget_.reset();
    // Steps left for a host thread meanwhile run here, on one, after it;
    // a take-down on one of the library's threads (the reaper's) leaves
    // them, and those asked behind them, to the host's next call.
    if (!steps_left_ || !LibraryThread::Current()) {
      steps_left_ = false;
      after = std::exchange(after_take_down_, {});
    }
    destroy = destroyDue();
  }
  // This thread carries out what the host asked behind the take-down, in
  // the order asked.
  runSteps(after);
  if (destroy) carryOut(std::move(destroy));
}

void Lifecycle::runSteps(std::vector<std::function<bool()>>& steps) {
  for (std::function<bool()>& step : steps) {
    try {
      (void)step();
    } catch (...) {
      // Each step reports its own failures; the next runs all the same.
    }
    step = nullptr;
  }
}

std::vector<std::function<bool()>> Lifecycle::takeLeftSteps() {
  if (!steps_left_ || LibraryThread::Current()) return {};
  steps_left_ = false;
  return std::exchange(after_take_down_, {});
}

void Lifecycle::carryOutLeftSteps(std::vector<std::function<bool()>> steps) {
  if (steps.empty()) return;
  const auto in_hand = std::make_shared<StepsInHand>();
  in_hand->steps = std::move(steps);
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    steps_in_hand_.erase(
        std::remove_if(steps_in_hand_.begin(), steps_in_hand_.end(),
                       [](const std::weak_ptr<StepsInHand>& begun) { return begun.expired(); }),
        steps_in_hand_.end());
    steps_in_hand_.push_back(in_hand);
  }
  // The steps hold the object until they have run; once a destroy took
  // them, nothing here reaches it.
  PublicCall::AtOutermost(this, [in_hand] {
    std::vector<std::function<bool()>> steps;
    {
      const std::lock_guard<std::mutex> lock(in_hand->mutex);
      steps.swap(in_hand->steps);
    }
    runSteps(steps);
  });
}

std::vector<std::function<bool()>> Lifecycle::takeStepsInHandLocked() {
  std::vector<std::function<bool()>> taken;
  for (const std::weak_ptr<StepsInHand>& entry : std::exchange(steps_in_hand_, {})) {
    const std::shared_ptr<StepsInHand> in_hand = entry.lock();
    if (!in_hand) continue;
    const std::lock_guard<std::mutex> lock(in_hand->mutex);
    for (std::function<bool()>& step : in_hand->steps) taken.push_back(std::move(step));
    in_hand->steps.clear();
  }
  return taken;
}

void Lifecycle::Destroy(std::function<void()> destroy) {
  // As for an Uninit: a host call under way on a library thread (a log
  // line, a web request) is let finish, within the bound, so that the
  // destroy takes the object down itself rather than leaving it, cut off
  // from the host, to whichever thread lets go last.
  const TakeDownBudget budget = TakeDownBudgetOfThisLife();
  awaitLibraryHostCallsIf(budget, [this] { return !heldByACall(); });
  std::vector<std::function<bool()>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!LibraryThread::Current()) left = takeStepsInHandLocked();
    for (std::function<bool()>& step : takeLeftSteps()) left.push_back(std::move(step));
  }
  // On a host thread, this destroy is the host's next call on a thread of
  // its own that the steps left for one wait for (what a take-down on the
  // reaper's thread left the host to hear, say), and it carries out those
  // another host thread took and has not begun: they run here, in the
  // order asked, while the gate is still open, before the one cut-off below.
  runSteps(left);
  bool cut_off = false;
  std::uint64_t life = 0;
  std::vector<std::function<bool()>> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // What still waits behind a take-down runs no more: the destruction
    // takes the object down, and their holds must not keep it.
    dropped = std::exchange(after_take_down_, {});
    steps_left_ = false;
    lives_ended_ = true;
    // Freed later, or elsewhere: the host hears nothing once this returns.
    // Otherwise the library's threads are turned away in the same step: one
    // that began a host call between here and the destroy coming due would
    // put it off with the gate still open.
    cut_off = heldByACall() || LibraryThread::JoinedByATakeDown() ||
              !host_gate_->TurnAwayLibraryThreads();
    if (cut_off) life = closeHostGate();
    // The destroy holds the object itself until the host is cut off, so that
    // no other hold ending meanwhile frees it.
    ++uses_;
    // Put off, it may be handed to the reaper as late as the program's end
    // (by a host call on a library thread that returns then): the end waits
    // for it.
    destroy_ = Reaper::Awaited(host_gate_.get(), std::move(destroy));
    destroy_asked_ = true;
    if (state_ == State::kUp || state_ == State::kStarting) take_down_pending_ = true;
  }
  if (cut_off) cutHostOff(life, budget);
  // The destroy's own hold keeps the object while their holds end.
  dropped.clear();
  endHold();
}

std::unique_ptr<Lifecycle::Use> Lifecycle::TryHold() {
  bool up = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroy_asked_) return nullptr;
    ++uses_;
    up = state_ == State::kUp && !take_down_pending_;
  }
  return adoptHold(up);
}

std::unique_ptr<Lifecycle::Use> Lifecycle::HoldForTakeDown() {
  bool up = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A destroy carried out frees the object without looking at holds; one
    // still waiting, for its holds or for the outermost public call of the
    // thread that carries it out, waits for this hold too.
    if (destroy_running_) return nullptr;
    ++uses_;
    up = state_ == State::kUp && !take_down_pending_;
  }
  return adoptHold(up);
}

bool Lifecycle::WaitForTheOtherUses(const TakeDownBudget& budget) {
  std::unique_lock<std::mutex> lock(mutex_);
  return budget.WaitOn(use_ended_, lock, [this] { return uses_ <= 1; });
}

void Lifecycle::TakeDownAfterTheOtherUses(std::unique_ptr<Use> hold,
                                          std::function<void()> take_down) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (uses_ > 1) {
      hold->handedOn();
      after_the_other_uses_ = std::move(take_down);
      after_the_other_uses_hold_ = std::move(hold);
      return;
    }
  }
  runAfterTheOtherUses(std::move(hold), std::move(take_down));
}

void Lifecycle::runAfterTheOtherUses(std::unique_ptr<Use> hold, std::function<void()> take_down) {
  // The hold ends with the last copy of the step, once it has run.
  const auto step = [hold = std::shared_ptr<Use>(std::move(hold)),
                     take_down = std::move(take_down)] {
    try {
      take_down();
    } catch (...) {
      // The take-down reports its own failures; the hold ends either way.
    }
  };
  // Until this thread's outermost public call returns, the hold is this
  // thread's.
  PublicCall::AtOutermost(this,
                          [step, here = std::make_shared<const Reaper::Hold>(host_gate_.get())] {
                            // A take-down joins the library's threads: not from one of them.
                            if (LibraryThread::JoinedByATakeDown() && Reaper::Run(step)) return;
                            step();
                          });
}

std::unique_ptr<Lifecycle::Use> Lifecycle::adoptHold(bool up) {
  try {
    return std::unique_ptr<Use>(new Use(*this, Use::Adopt{}, up));
  } catch (...) {
    endHold();
    return nullptr;
  }
}

bool Lifecycle::heldByACall() const {
  return uses_ > 0 || keeps_ > 0 || state_ == State::kStarting || state_ == State::kStopping;
}

bool Lifecycle::held() const { return heldByACall() || host_gate_->LibraryThreadsIn(); }

std::function<void()> Lifecycle::destroyDue() {
  if (!destroy_ || held()) return nullptr;
  return std::exchange(destroy_, nullptr);
}

void Lifecycle::endHold() {
  std::optional<Keep> asking;
  std::vector<std::function<bool()>> left;
  std::function<void()> destroy;
  std::function<void()> take_down;
  std::unique_ptr<Use> take_down_hold;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --uses_;
    if (after_the_other_uses_ && uses_ == 1) {
      take_down = std::exchange(after_the_other_uses_, nullptr);
      take_down_hold = std::move(after_the_other_uses_hold_);
    }
    // Under the lock: once it is released, the object may be freed.
    use_ended_.notify_all();
    // The ask reaches the object once the lock is released: it holds the
    // object from here until the step it queues holds it itself, and a
    // destroy asked meanwhile frees the object only after it.
    if (state_ == State::kUp && take_down_pending_ && mayTakeDownNow()) {
      ++keeps_;
      asking.emplace(*this, Keep::HandedOn{});
    }
    left = takeLeftSteps();
    destroy = destroyDue();
  }
  carryOutLeftSteps(std::move(left));
  if (asking) {
    askForTakeDown(*asking);
    // Its end carries out a destroy asked meanwhile.
    asking.reset();
  }
  // Its hold keeps any destroy from coming due meanwhile.
  if (take_down) runAfterTheOtherUses(std::move(take_down_hold), std::move(take_down));
  // Nothing of the object is touched after this: the destroy may free it.
  if (destroy) carryOut(std::move(destroy));
}

void Lifecycle::endKeep() {
  std::function<void()> destroy;
  std::vector<std::function<bool()>> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --keeps_;
    left = takeLeftSteps();
    destroy = destroyDue();
  }
  carryOutLeftSteps(std::move(left));
  // Nothing of the object is touched after this: the destroy may free it.
  if (destroy) carryOut(std::move(destroy));
}

void Lifecycle::destroyAsked() {
  std::uint64_t life = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lives_ended_ = true;
    life = closeHostGate();
  }
  cutHostOff(life);
}

std::uint64_t Lifecycle::closeHostGate() {
  // Once the lives have ended, not even an Init's refusal reaches the host.
  return lives_ended_ ? host_gate_->End() : host_gate_->Close();
}

void Lifecycle::cutHostOff(std::uint64_t life) {
  cutOffWithin(cut_host_off_, *host_gate_, life, *g_systemClock, HostGate::kCloseWait);
}

void Lifecycle::cutHostOff(std::uint64_t life, const TakeDownBudget& budget) {
  cutOffWithin(cut_host_off_, *host_gate_, life, budget.Steady(), budget.Left());
}

void Lifecycle::carryOut(std::function<void()> destroy) {
  // Until this thread's outermost public call returns, the destroy waits
  // for this thread.
  PublicCall::AtOutermost(this, [this,
                                 hold = std::make_shared<const Reaper::Hold>(host_gate_.get()),
                                 destroy = std::move(destroy)]() mutable {
    if (!LibraryThread::JoinedByATakeDown()) {
      runDestroy(std::move(destroy));
      return;
    }
    // The take-down joins this thread. Without a thread to free it on, the
    // object is kept, cut off from the host, rather than freed under the
    // thread that runs.
    Reaper::Run([this, destroy = std::move(destroy)]() mutable { runDestroy(std::move(destroy)); });
  });
}

void Lifecycle::runDestroy(std::function<void()> destroy) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A hold taken while the destroy waited for the outermost call (the
    // service taking the object down meanwhile) ends first, and its end
    // carries the destroy out: the thread here never waits for it. So does
    // a host call on a library thread, which the take-down joins.
    if (heldByACall() || !host_gate_->TurnAwayLibraryThreads()) {
      destroy_ = std::move(destroy);
      return;
    }
    destroy_running_ = true;
  }
  destroy();
}

void Lifecycle::HostLinksMade() {
  bool cut_off = false;
  std::uint64_t life = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An Uninit asked while the Init started cut off what the last life had.
    cut_off = lives_ended_ || take_down_pending_;
    if (cut_off) life = closeHostGate();
  }
  // A destroy or an Uninit asked after this cuts the new links off itself.
  if (cut_off) cutHostOff(life);
}

bool Lifecycle::livesEnded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lives_ended_;
}

bool Lifecycle::Up() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kUp && !take_down_pending_;
}

bool Lifecycle::Stopping() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_ == State::kStopping || (state_ == State::kUp && take_down_pending_);
}

Lifecycle::Use::Use(Lifecycle& lifecycle)
    : lifecycle_(lifecycle), thread_hold_(lifecycle.host_gate_.get()) {
  std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
  ++lifecycle_.uses_;
  up_ = lifecycle_.state_ == State::kUp && !lifecycle_.take_down_pending_;
}

Lifecycle::Use::Use(Lifecycle& lifecycle, Adopt /*unused*/, bool up)
    : lifecycle_(lifecycle), up_(up), thread_hold_(lifecycle.host_gate_.get()) {}

Lifecycle::Use::~Use() { lifecycle_.endHold(); }

Lifecycle::Keep::Keep(Lifecycle& lifecycle)
    : lifecycle_(lifecycle), thread_hold_(lifecycle.host_gate_.get()) {
  std::lock_guard<std::mutex> lock(lifecycle_.mutex_);
  ++lifecycle_.keeps_;
}

Lifecycle::Keep::~Keep() { lifecycle_.endKeep(); }

}  // namespace jexobase
