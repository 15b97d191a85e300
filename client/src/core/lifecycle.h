#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/host_gate.h"
#include "core/library_thread.h"
#include "core/public_call.h"
#include "core/reaper.h"
#include "core/take_down_budget.h"

namespace jexobase {

class IClock;

// The life of one entry object (the facade, the service, the phone): down,
// starting, up or stopping, changed under one lock, whichever thread the
// host calls from. The object's Init and Uninit go through it, and each of
// its other public calls holds a Use for as long as it runs (an answer
// handed in holds a Keep), through the one guard they all make (EntryCall):
// - an Init while another thread starts or stops the object, or while a
//   take-down waits, is refused (it answers false): the object's state
//   after it is what that other call leaves;
// - an Uninit that cannot take the object down at once waits as a pending
//   take-down and returns: while the object starts, while a call of it holds
//   a Use (it may sit in a host callback that waits for the thread asking),
//   or when it is asked on a library thread that the take-down joins (a
//   pool's, say; on the reaper's, which nothing joins, it is carried out).
//   The object counts as down from then on, and the host is cut off from
//   it at once (the call holding it, and the take-down, reach the host no
//   more; an Init opens the next life's gate);
//   the host's next public call of it on a host thread carries the
//   take-down out, as the outermost call, once no Use is held;
// - an Uninit while another thread takes the object down cuts the host off
//   from the rest of that take-down (its remaining lines are dropped) and
//   returns: the thread taking it down may be in a host callback waiting for
//   the one asking.
// - a destroy, from any thread at any moment, cuts the host off at once (no
//   callback reaches it once the destroy has returned) and frees the object
//   once no call of the library holds it: while a Use is held, or another
//   thread starts or stops the object, the last of them carries the destroy
//   out when its outermost public call returns; the thread asking never
//   waits for them (they may wait for it). As for an Uninit, a host call
//   under way on a library thread is first let finish, within the gate's
//   bound. A destroy asked on a library thread is carried out on a reaper
//   thread, which may join it.
// Nothing is freed under a running call: the take-down only runs while no
// Use is held, and an Init never replaces what a take-down still uses.
// A library thread in a host call (a web request whose handler waits for
// the host thread asking) holds the object as a Use does, for the take-down
// and the destroy join that thread: they wait for it as above, and once
// they have begun, no library thread begins a host call of the object.
class Lifecycle : private HostGate::Owner {
 public:
  // take_down: the object's Uninit steps. ask_uninit: the object's public
  // Uninit, which runs the take-down once the outermost public call on the
  // thread has returned. cut_host_off: drops every line still to come.
  Lifecycle(std::function<void()> take_down, std::function<void()> ask_uninit,
            std::function<void()> cut_host_off);
  Lifecycle(const Lifecycle&) = delete;
  Lifecycle& operator=(const Lifecycle&) = delete;
  ~Lifecycle();

  // Runs `start` (the object's Init steps; true when they brought the object
  // up) when the object is down, first carrying out a pending take-down this
  // thread may run. True when the object is up once the outermost public
  // call on the thread returns, also when it already was. An Init refused
  // because another thread starts or stops the object, or because it comes
  // from inside this thread's own start or take-down of it, or because a
  // take-down it may not run yet is pending (an Uninit asked on a library
  // thread, or while a call holds the object), hands `refused` the reason,
  // for the object's failed-Init line, and answers false; that line is of
  // the life the host asks for, and passes a gate an Uninit closed on the
  // last one (never one a destroy closed). Once
  // `start` brought the object up, `once_up` (if set) runs while the Init
  // still holds the object, as every public call does until it returns. A
  // destroy asked before the Init ends the object's lives: it is refused.
  bool Init(const std::function<bool()>& start,
            const std::function<void(const std::string& reason)>& refused,
            const std::function<void()>& once_up = {});
  // Takes the object down now, leaves the take-down pending, or cuts the
  // host off from a take-down running on another thread (see above).
  void Uninit();
  // The clocks the object's take-down budgets run on (the host's and a
  // steady one), its owner's, who sets them wherever its own change; named
  // once, as the owner is made, and they outlive this. Unnamed, or when a
  // budget cannot be made on them, it runs on the system clock alone.
  void BudgetTakeDownsOn(TakeDownClocks& clocks);
  // The one budget of the take-down under way, begun as its Uninit (or
  // destroy) began, before the waits for the host calls on the library's
  // threads and the cut-off: every later wait of the take-down (its queue's,
  // its meetings', its loans') spends what is left of it, so that together
  // they stay within it. Begun now when none was (a take-down carried out
  // later than the Uninit that left it pending begins its own).
  TakeDownBudget TakeDownBudgetOfThisLife();
  // Up, with no take-down pending.
  bool Up() const;
  // Taking down, or up with a take-down pending: the life's end has begun.
  bool Stopping() const;
  // The gate of the object's host calls: closed by every cut-off (a
  // destroy, an Uninit that leaves its take-down pending or cuts the host
  // off from a take-down on another thread), which waits for the host
  // calls under way on other threads, within HostGate::kCloseWait; opened
  // again by an Init that starts a new life, and closed for good by a
  // destroy. Shared, for what the object
  // hands it to (its queue, its web layer), which may outlive it.
  const std::shared_ptr<HostGate>& HostCalls() const { return host_gate_; }
  // For the object's Init steps, once they have made what reaches the host
  // (its queue, its logger): a destroy or an Uninit asked before then cut
  // off only what the last life had, so these are cut off now. Nothing of
  // an Init still starting reaches the host once either has returned.
  void HostLinksMade();
  // Frees the object through `destroy` (its delete, whose destructor takes
  // it down), now or once the last hold on it ends (see above).
  void Destroy(std::function<void()> destroy);

  // PublicCall::AtOutermost and BehindPendingSteps for a step of `object`
  // that changes its life (its Uninit, the Init asked after it): the object
  // is held from the moment the step is asked for until it has run, so that
  // a destroy from another thread while the step waits for the outermost
  // call frees the object only after it; once a destroy was asked, a step
  // that waited does not run (the destruction takes the object down). A
  // take-down may run meanwhile. A step asked behind a take-down left
  // pending (asked on a library thread, or while a call holds the object)
  // waits for it and runs right after it, on the host's thread that carries
  // it out, in the order asked: it runs on the life the host asked it for.
  template <typename Object>
  void AtOutermost(Object* object, std::function<void()> step);
  template <typename Object>
  bool BehindPendingSteps(Object* object, std::function<bool()> step);
  // BehindPendingSteps for the object's Init step. Asked on one of the
  // library's threads while the object is not up, it is left for the host's
  // next public call of the object on a thread of its own, and runs once
  // that call has returned (a start reaches the host): true, accepted. The
  // steps asked after it, and an Uninit, wait behind it; a destroy on a
  // host thread is that next call, and runs them before it cuts the host
  // off; one on a library thread drops them.
  template <typename Object>
  bool InitBehindPendingSteps(Object* object, std::function<bool()> init);
  // BehindPendingSteps for a call that only the host's own thread may carry
  // out (it hands the host what only that thread may take, or changes what
  // only that thread changes): asked on one of the library's threads, it is
  // left as such an Init is, whether or not the object is up.
  template <typename Object>
  void OnAHostThread(Object* object, std::function<bool()> step);

  // The destroy function of `Impl`, an entry object that names its
  // Lifecycle lifecycle(), for its interface `Interface`: every destroy and
  // last release of the object goes through its Lifecycle's Destroy, once
  // the outermost public call on the calling thread has returned.
  template <typename Impl, typename Interface>
  static void DestroyEntry(Interface* object);

  // One public call's hold on the object's current life.
  class Use {
   public:
    explicit Use(Lifecycle& lifecycle);
    // The last Use of a life with a take-down pending asks for it, and
    // the last hold carries out a destroy asked meanwhile.
    ~Use();
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    // The object was up when the call began: what Init made stays until
    // the Use ends.
    bool Up() const { return up_; }

   private:
    friend class Lifecycle;
    struct Adopt {};
    // Takes over a hold already counted, of the calling thread until it is
    // handed on.
    Use(Lifecycle& lifecycle, Adopt /*unused*/, bool up);
    // Handed to whichever thread ends the last other hold: no thread's
    // until then.
    void handedOn() { thread_hold_ = Reaper::Hold(); }

    Lifecycle& lifecycle_;
    bool up_;
    // The call's, on its thread: the program's end asked from inside it
    // does not wait for what waits for it.
    Reaper::Hold thread_hold_;
  };

  // A public call's hold that only keeps the object from being freed: a
  // take-down may run meanwhile. For a call that serves the host on any
  // thread and copes with a take-down itself (an answer handed in), so that
  // a host thread handing answers never keeps the object from going down.
  class Keep {
    struct HandedOn {};

   public:
    explicit Keep(Lifecycle& lifecycle);
    // Takes over a hold that the Lifecycle counts under the lock that
    // queues it behind a take-down: no thread's (see handedOn).
    Keep(Lifecycle& lifecycle, HandedOn /*unused*/) : lifecycle_(lifecycle) {}
    // The last hold carries out a destroy asked meanwhile.
    ~Keep();
    Keep(const Keep&) = delete;
    Keep& operator=(const Keep&) = delete;

   private:
    friend class Lifecycle;
    // Queued behind a take-down, for whichever host thread carries it out:
    // no thread's until then.
    void handedOn() { thread_hold_ = Reaper::Hold(); }

    Lifecycle& lifecycle_;
    // The thread's that asked for it (see Use).
    Reaper::Hold thread_hold_;
  };

  // A hold on the object for a caller that reaches it from outside its
  // public calls (the service revoking its loans), taken under the lock
  // that the object's destruction takes before it frees anything; null once
  // a destroy was asked: the object must not be reached then. Like a public
  // call's, it is the calling thread's hold until it is handed on.
  std::unique_ptr<Use> TryHold();
  // The same for a caller that takes the object down from outside its
  // public calls (the service revoking its loans): also while a destroy
  // waits for the calls that hold the object, or for the outermost public
  // call of the thread that carries it out (it then waits for this hold
  // too); null only once the destroy is being carried out.
  std::unique_ptr<Use> HoldForTakeDown();
  // For that caller, before its take-down: waits for what is left of
  // `budget` until its hold is the only Use left, so that what the
  // take-down lets go of is no longer read by a call under way on another
  // thread; true when none is left. A call may sit in a host callback that
  // waits for the caller: the wait is bounded.
  bool WaitForTheOtherUses(const TakeDownBudget& budget);
  // For that caller, when its wait gave up: `take_down` runs with `hold`
  // once the other Uses have ended (at once when none is left), on the
  // thread ending the last of them once its outermost public call has
  // returned (on a reaper thread when that is a library thread), and the
  // hold ends after it. One take-down waits at a time.
  void TakeDownAfterTheOtherUses(std::unique_ptr<Use> hold, std::function<void()> take_down);

 private:
  enum class State { kDown, kStarting, kUp, kStopping };
  enum class UninitTurn { kNothing, kTakeDown, kCutOff };
  // What a step asked through BehindPendingSteps is: any step, the Init
  // step, or one only a host thread may run.
  enum class StepKind { kAny, kInit, kHostThreadOnly };

  // Under mutex_: what an Uninit on this thread does now.
  UninitTurn uninitTurn();
  template <typename Object>
  bool behindPendingSteps(Object* object, std::function<bool()> step, StepKind kind);
  // Queues `step`, which holds `keep`, to run right after the take-down
  // left pending, when one is (asking for it when this thread may carry it
  // out), or after the steps left for a host thread, when some are or
  // `kind` leaves it on this thread; false (and `step` is left as it was)
  // when none waits.
  bool queueBehindTakeDown(std::function<bool()>& step, Keep& keep, StepKind kind);
  // Asks for the take-down left pending through ask_uninit_, which queues
  // it for this thread's outermost public call. The object is reached after
  // the lock that decided the ask was released: `held`, counted under that
  // lock, keeps a destroy on another thread from freeing it meanwhile.
  void askForTakeDown(const Keep& held);
  // Under mutex_: on a host thread, the steps left for one, which this
  // thread now carries out; else none.
  std::vector<std::function<bool()>> takeLeftSteps();
  // Runs the steps left for a host thread once the outermost public call on
  // this thread has returned, in the order asked; a destroy on another host
  // thread meanwhile runs them instead (takeStepsInHandLocked).
  void carryOutLeftSteps(std::vector<std::function<bool()>> steps);
  // Under mutex_: the steps left for a host thread that a host thread took
  // and has not begun, taken from it.
  std::vector<std::function<bool()>> takeStepsInHandLocked();
  // Off the library's threads, waits within what is left of `budget` for
  // the host calls under way on them, when `nothing_else_holds_it` (asked
  // under mutex_) says that they alone keep the step asked from running now.
  void awaitLibraryHostCallsIf(const TakeDownBudget& budget,
                               const std::function<bool()>& nothing_else_holds_it);
  // Ends the take-down's budget: the next take-down begins its own.
  void endTakeDownBudget();
  // A pending take-down may run on this thread now. Under mutex_.
  bool mayTakeDownNow() const;
  // Under mutex_: when the take-down may run on this thread now, the object
  // is stopping by this thread's hand (and no library thread enters a host
  // call from now on); else false.
  bool beginTakeDown();
  // A library thread gave back its pass of the host gate: the last hold
  // carries out a pending destroy.
  void PassLeftOnALibraryThread(std::uint64_t life) override;
  // Runs `steps` in order; each ends its own hold on the object.
  static void runSteps(std::vector<std::function<bool()>>& steps);
  // Runs take_down_ and marks the object down. Called in kStopping.
  void takeDown();
  // Under mutex_: a call of the library holds the object, a public call
  // or a host call on a library thread.
  bool held() const;
  // Under mutex_: a public call holds it, or a start or take-down runs.
  bool heldByACall() const;
  // A hold counted under the lock that decided it, or null.
  std::unique_ptr<Use> adoptHold(bool up);
  // A destroy was asked, here or still waiting for the outermost call.
  bool livesEnded() const;
  // Under mutex_: the destroy to carry out now that a hold has ended, if any.
  std::function<void()> destroyDue();
  // Runs `destroy` when the outermost public call on this thread returns,
  // on a reaper thread when this is a library thread.
  void carryOut(std::function<void()> destroy);
  // Frees the object through `destroy` unless a hold was taken since it came
  // due: the last hold then carries it out.
  void runDestroy(std::function<void()> destroy);
  // Ends a Use or a destroy's own hold: the last hold asks for a pending
  // take-down and carries out a pending destroy.
  void endHold();
  // Ends a Keep: the last hold carries out a pending destroy.
  void endKeep();
  // Runs a take-down that waited for the other Uses, then ends its hold.
  void runAfterTheOtherUses(std::unique_ptr<Use> hold, std::function<void()> take_down);
  // A destroy is on its way: the object comes up no more (an Init queued
  // before it is refused), and the host is cut off at once.
  void destroyAsked();
  // Under mutex_: closes the host gate, for cutHostOff.
  std::uint64_t closeHostGate();
  // Outside mutex_: runs cut_host_off_, then waits for the host calls of
  // `life` under way on other threads, within the gate's bound.
  void cutHostOff(std::uint64_t life);
  // The same within what is left of a take-down's `budget`.
  void cutHostOff(std::uint64_t life, const TakeDownBudget& budget);

  std::function<void()> take_down_;
  std::function<void()> ask_uninit_;
  std::function<void()> cut_host_off_;
  TakeDownClocks* budget_clocks_ = nullptr;
  const std::shared_ptr<HostGate> host_gate_ = std::make_shared<HostGate>();

  mutable std::mutex mutex_;
  State state_ = State::kDown;
  bool take_down_pending_ = false;
  int uses_ = 0;
  // Notified, under mutex_, each time a Use or a destroy's own hold ends.
  std::condition_variable use_ended_;
  int keeps_ = 0;
  // The destroy asked while the object was held; empty when none.
  std::function<void()> destroy_;
  bool destroy_asked_ = false;
  // The destroy frees the object now: nothing may hold it any more.
  bool destroy_running_ = false;
  // A destroy was asked, here or still waiting for the outermost public
  // call: no Init brings the object up again.
  bool lives_ended_ = false;
  // The thread that starts or stops the object.
  std::thread::id changer_;
  // The budget of the take-down under way, from its Uninit or destroy; none
  // between take-downs.
  std::optional<TakeDownBudget> budget_;
  // A take-down waiting for the other Uses, and its own hold; guarded by
  // mutex_.
  std::function<void()> after_the_other_uses_;
  std::unique_ptr<Use> after_the_other_uses_hold_;
  // The steps asked behind the pending take-down, or behind the steps left
  // for a host thread, in the order asked; they hold the object (a Keep
  // each) until they have run, or a destroy drops them (after running
  // those left for a host thread, on one).
  std::vector<std::function<bool()>> after_take_down_;
  // An Init, or a call only a host thread may run, asked on one of the
  // library's threads waits, first among after_take_down_, for the host's
  // next call on a thread of its own.
  bool steps_left_ = false;
  // The steps left for a host thread that a host thread took to run as its
  // outermost public call returns, until it begins them: whichever of that
  // call and a destroy comes first takes them, under the batch's own lock,
  // so that the destroy, which ends the lives they would run on, tells what
  // they tell rather than dropping them.
  struct StepsInHand {
    std::mutex mutex;
    std::vector<std::function<bool()>> steps;
  };
  std::vector<std::weak_ptr<StepsInHand>> steps_in_hand_;
  // The object whose Uninit on this thread is the library's own ask, made
  // through ask_uninit_, to carry out the take-down pending: it carries out
  // that one or nothing, while an Uninit the host asks goes behind the steps
  // waiting for it. Taken by the Uninit it marks, so the steps that Uninit
  // runs are the host's again.
  static thread_local const Lifecycle* library_ask_;
  // Marks the Uninits run on this thread while it lives as `asking`'s own.
  class LibraryAsk {
   public:
    explicit LibraryAsk(const Lifecycle* asking) : before_(std::exchange(library_ask_, asking)) {}
    ~LibraryAsk() { library_ask_ = before_; }
    LibraryAsk(const LibraryAsk&) = delete;
    LibraryAsk& operator=(const LibraryAsk&) = delete;

   private:
    const Lifecycle* const before_;
  };
};

template <typename Object>
void Lifecycle::AtOutermost(Object* object, std::function<void()> step) {
  // The library's own ask for a pending take-down stays its own while it
  // waits: the Uninit it runs tells it from one the host asked meanwhile.
  const bool library_ask = library_ask_ == this;
  PublicCall::AtOutermost(
      object, [this, library_ask, keep = std::make_shared<Keep>(*this), step = std::move(step)] {
        if (livesEnded()) return;
        const LibraryAsk asking(library_ask ? this : nullptr);
        step();
      });
}

template <typename Object>
bool Lifecycle::BehindPendingSteps(Object* object, std::function<bool()> step) {
  return behindPendingSteps(object, std::move(step), StepKind::kAny);
}

template <typename Object>
bool Lifecycle::InitBehindPendingSteps(Object* object, std::function<bool()> init) {
  return behindPendingSteps(object, std::move(init), StepKind::kInit);
}

template <typename Object>
void Lifecycle::OnAHostThread(Object* object, std::function<bool()> step) {
  (void)behindPendingSteps(object, std::move(step), StepKind::kHostThreadOnly);
}

template <typename Object>
bool Lifecycle::behindPendingSteps(Object* object, std::function<bool()> step, StepKind kind) {
  const auto keep = std::make_shared<Keep>(*this);
  std::function<bool()> kept = [this, keep, step = std::move(step)] {
    return !livesEnded() && step();
  };
  if (!PublicCall::StepPending(object) && queueBehindTakeDown(kept, *keep, kind)) return true;
  if (kind == StepKind::kHostThreadOnly && LibraryThread::Current()) {
    // Behind this thread's own pending steps, and left from there.
    kept = [this, keep, kept = std::move(kept)]() mutable {
      return queueBehindTakeDown(kept, *keep, StepKind::kHostThreadOnly) || kept();
    };
  }
  return PublicCall::BehindPendingSteps(object, std::move(kept));
}

template <typename Impl, typename Interface>
void Lifecycle::DestroyEntry(Interface* object) {
  if (object == nullptr) return;
  // Deferred to the outermost call, the freeing comes after this returns,
  // and the host may free its app as soon as it has: the object calls the
  // host no more from now on.
  if (Impl* const impl = dynamic_cast<Impl*>(object); impl != nullptr && PublicCall::Inside()) {
    impl->lifecycle().destroyAsked();
  }
  PublicCall::AtOutermost(object, [object] {
    Impl* const impl = dynamic_cast<Impl*>(object);
    if (impl == nullptr) {
      delete object;
      return;
    }
    impl->lifecycle().Destroy([object] { delete object; });
  });
}

}  // namespace jexobase
